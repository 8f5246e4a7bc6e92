#!/usr/bin/env bash
# Installs the browser players the streaming tests run (hls.js, dash.js,
# Shaka Player, video.js, at the versions tests/players/package-lock.json
# pins) into DEST, once:
#   bash scripts/players.sh DEST
# Prints DEST/node_modules' path; fails when npm cannot fetch them.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dest="${1:?usage: players.sh DEST}"
mkdir -p "$dest"
if ! cmp -s "$here/tests/players/package-lock.json" "$dest/package-lock.json" || [ ! -d "$dest/node_modules" ]; then
  cp "$here/tests/players/package.json" "$here/tests/players/package-lock.json" "$dest/"
  (cd "$dest" && npm ci --no-audit --no-fund --loglevel=error >&2)
fi
echo "$dest/node_modules"
