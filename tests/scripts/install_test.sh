#!/usr/bin/env bash
# What `cmake --install` puts where (into a staging root): the module, its
# Apache configuration (inside <IfModule>), the tool and its manual page,
# the picture decoder where the pictures are built,
# which troff reads without a warning.
#   bash tests/scripts/install_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=${1:?usage: install_test.sh BUILD_DIR SOURCE_DIR}
source_dir=${2:?usage: install_test.sh BUILD_DIR SOURCE_DIR}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

DESTDIR=$stage cmake --install "$build" --prefix /usr >"$stage.log" 2>&1 || { cat "$stage.log" >&2; fail "cmake --install"; }
rm -f "$stage.log"
module_dir=$(sed -n 's/^LUMBREL_MODULE_DIR:PATH=//p' "$build/CMakeCache.txt")
conf_dir=$(sed -n 's/^LUMBREL_APACHE_CONF_DIR:PATH=//p' "$build/CMakeCache.txt")
for file in usr/bin/lumbrel usr/share/man/man1/lumbrel.1 "${module_dir#/}/mod_lumbrel.so" \
            "${conf_dir#/}/mods-available/lumbrel.load" "${conf_dir#/}/mods-available/lumbrel.conf"; do
  [ -f "$stage/$file" ] || fail "not installed: /$file"
done
if grep -q '^LUMBREL_PICTURES:BOOL=ON$' "$build/CMakeCache.txt"; then
  libexec=$(sed -n 's/^CMAKE_INSTALL_LIBEXECDIR:PATH=//p' "$build/CMakeCache.txt")
  [ -x "$stage/usr/$libexec/lumbrel/lumbrel-picture-decoder" ] || fail "not installed: the picture decoder"
fi
conf=$stage/${conf_dir#/}/mods-available/lumbrel.conf
# Every directive of the configuration lies inside the module's <IfModule>.
awk '/^[[:space:]]*(#|$)/ { next }
     /^<IfModule example_module>$/ && depth == 0 { depth = 1; next }
     /^<\/IfModule>$/ && depth == 1 { depth = 0; next }
     depth == 0 { bad = 1 }
     END { exit bad }' "$conf" || fail "lumbrel.conf has lines outside <IfModule example_module>: $(cat "$conf")"
warnings=$(groff -man -ww -z "$source_dir/tools/lumbrel.1" 2>&1)
[ -z "$warnings" ] || fail "the manual page: $warnings"

[ "$failures" -eq 0 ] && echo "install: passed"
exit $((failures != 0))
