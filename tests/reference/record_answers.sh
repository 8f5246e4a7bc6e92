#!/bin/bash
# Records what the tool answers for every movie here under every query of
# queries.txt into answers.tsv. Run it only to add movies or queries with a
# tool whose answers are known good: the file is the reference the engine's
# bodies are compared with, byte for byte.
#   tests/reference/record_answers.sh build/lumbrel
set -eu
tool=$(realpath "${1:?usage: record_answers.sh PATH_TO_LUMBREL}")
cd "$(dirname "$0")"
body=$(mktemp)
trap 'rm -f "$body"' EXIT
{
  printf 'movie\tquery\tstatus\tlength\tsha256\n'
  for m in *.mp4 *.mov *.ismv; do
    while IFS= read -r q; do
      err=$("$tool" -o "$body" "$m" "$q" 2>&1 >/dev/null || true)
      st=$(echo "$err" | sed -n 's/^lumbrel: \([0-9][0-9][0-9]\).*/\1/p')
      if [ "$st" = 200 ]; then
        len=$(stat -c %s "$body"); sha=$(sha256sum "$body" | cut -d' ' -f1)
      else
        len=-; sha=-
      fi
      printf '%s\t%s\t%s\t%s\t%s\n' "$m" "${q:--}" "$st" "$len" "$sha"
    done < queries.txt
  done
} > answers.tsv
