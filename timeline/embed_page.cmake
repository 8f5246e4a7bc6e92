# Writes OUT, a C++ source that holds the bytes of IN (the page) as
# timeline_page_html, so that the module serves the page without a file.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}" "// Made from page.html by embed_page.cmake; edit the page, not this.
#include <cstddef>
extern unsigned char const timeline_page_html[] = {${bytes}0};
extern size_t const timeline_page_html_size = ${size};
")
