#!/usr/bin/env bash
# Installs the npm packages of the page contract's type check (tools/typecheck: TypeScript,
# pinned by its package-lock.json) with `npm ci`. Idempotent: nothing happens while the
# installed tree was made from the same lock file.
set -euo pipefail
dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tools/typecheck" && pwd)
stamp=$dir/node_modules/.kelvaro-lock.sha256
want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -x "$dir/node_modules/.bin/tsc" ]; then
  echo "npm-deps: tools/typecheck up to date"
  exit 0
fi
command -v npm >/dev/null || { echo "npm-deps: npm missing (scripts/deps.sh installs it)" >&2; exit 1; }
echo "npm-deps: npm ci in tools/typecheck"
(cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
echo "$want" >"$stamp"
