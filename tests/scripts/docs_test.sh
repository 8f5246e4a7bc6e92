#!/usr/bin/env bash
# The administrator's documentation against the source it describes: every
# directive the module declares has its entry in docs/DIRECTIVES.md with the
# context and override its declaration gives, and a line in the README and
# README.Debian; the configuration files the README shows are the shipped
# examples byte for byte, and the package installs them; the README, the
# manual page and README.Debian name the module's Apache names.
#   bash tests/scripts/docs_test.sh SOURCE_DIR
set -uo pipefail
source_dir=${1:?usage: docs_test.sh SOURCE_DIR}
cd "$source_dir" || exit 1
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# NAME<TAB>CONTEXT<TAB>OVERRIDE for each directive of the command table,
# in the words of Apache's manual.
declared=$(perl -0777 -ne '
  while (/AP_INIT_\w+\(\s*"(\w+)"\s*,\s*[^,]+,\s*[^,]+,\s*([A-Z_|\s]+?)\s*,/g) {
    my ($name, $flags) = ($1, $2);
    my @context;
    push @context, "server config", "virtual host" if $flags =~ /\bRSRC_CONF\b/;
    push @context, "directory" if $flags =~ /\bACCESS_CONF\b/;
    my @override = $flags =~ /\bOR_(\w+)/g;
    printf "%s\t%s\t%s\n", $name, join(", ", @context), @override ? join(", ", @override) : "none";
  }' module/tamsel_mod.cpp)
[ "$(wc -l <<<"$declared")" -ge 9 ] || fail "found only these directives in module/tamsel_mod.cpp: $declared"

while IFS=$'\t' read -r name context override; do
  # The section whose heading names the directive, up to the next heading.
  section=$(awk -v name="$name" '
    /^## / { inside = index($0 " ", " " name " ") || index($0, " " name ","); next }
    inside' docs/DIRECTIVES.md)
  if [ -z "$section" ]; then
    fail "docs/DIRECTIVES.md has no section for $name"
    continue
  fi
  grep -q "^| Syntax | .*\`$name[ \`]" <<<"$section" || fail "$name: no syntax line in docs/DIRECTIVES.md"
  grep -q '^| Default | ..*|$' <<<"$section" || fail "$name: no default in docs/DIRECTIVES.md"
  grep -q '^| Description | ..*|$' <<<"$section" || fail "$name: no description in docs/DIRECTIVES.md"
  grep -qx "| Context | $context |" <<<"$section" ||
    fail "$name: docs/DIRECTIVES.md does not give the context \"$context\": $(grep '^| Context' <<<"$section")"
  grep -qx "| Override | $override |" <<<"$section" ||
    fail "$name: docs/DIRECTIVES.md does not give the override \"$override\": $(grep '^| Override' <<<"$section")"
  grep -q '^```apache$' <<<"$section" || fail "$name: no example in docs/DIRECTIVES.md"
  grep -q "\`$name" README.md || fail "$name: not in README.md"
  case $name in
    Lumbrel*) grep -q "^  $name " debian/README.Debian || fail "$name: not in README.Debian's directives" ;;
  esac
done <<<"$declared"

# The README's configuration blocks are the shipped files: the fenced block
# after the first line that names the file.
readme_block() {  # readme_block FILE_NAME
  awk -v file="$1" '
    !found && index($0, file) { found = 1; next }
    found && !inside && /^ *```apache$/ { inside = 1; next }
    inside && /^ *```$/ { exit }
    inside' README.md
}
for example in lumbrel-recordings.conf lumbrel-cors.conf; do
  block=$(readme_block "$example")
  if [ -z "$block" ]; then
    fail "README.md shows no configuration block after naming $example"
  elif [ "$block" != "$(cat "docs/examples/$example")" ]; then
    fail "README.md's block for $example differs from docs/examples/$example:
$(diff <(printf '%s\n' "$block") "docs/examples/$example")"
  fi
  grep -qx "docs/examples/$example" debian/libapache2-mod-lumbrel.examples || fail "the package does not install $example"
done
grep -qx docs/DIRECTIVES.md debian/libapache2-mod-lumbrel.docs || fail "the package does not install DIRECTIVES.md"

# The module's names in Apache, where an administrator looks for them.
for name in example_module example-handler 'example:info'; do
  grep -q "$name" README.md || fail "README.md does not name $name"
  grep -q "$name" debian/README.Debian || fail "README.Debian does not name $name"
  grep -q "${name//-/\\\\-}" tools/lumbrel.1 || fail "the manual page does not name $name"
done

# Statuses a client can meet have a row.
for status in 200 403 404 405 415 416 500; do
  grep -q "^| $status |" README.md || fail "README.md's status table has no $status"
done

[ "$failures" -eq 0 ] && echo "docs: passed"
exit $((failures != 0))
