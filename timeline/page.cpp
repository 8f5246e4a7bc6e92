#include "page.h"

#include "movie_cache.h"

// Written by embed_page.cmake.
extern unsigned char const timeline_page_html[];
extern size_t const timeline_page_html_size;

std::string_view timeline_page() {
  return {reinterpret_cast<char const*>(timeline_page_html), timeline_page_html_size};
}

answer_t timeline_page_answer() {
  static uint64_t const digest = [] {
    std::string_view const page = timeline_page();
    uint64_t const d = fnv1a(page.data(), page.size());
    return d != 0 ? d : 1;
  }();
  std::string_view const page = timeline_page();
  answer_t answer;
  answer.kind = answer_kind_t::stream;
  answer.content_type = "text/html; charset=utf-8";
  answer.digest = digest;
  bucket_insert_tail(answer.body.list(), bucket_init_memory(page.data(), page.size()));
  return answer;
}
