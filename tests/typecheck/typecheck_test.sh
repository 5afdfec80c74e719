#!/usr/bin/env bash
# The page contract (docs/kelvaro-bridge.d.ts) under TypeScript's checker:
#   typecheck_test.sh demo <source folder>
#     the demo page's script (tools/typecheck/tsconfig.json)
#   typecheck_test.sh answers <source folder> <answer_samples program>
#     what the program gives a page, as answer_samples writes it; and a sample that has drifted
#     from the declarations (a member too many, one missing) must fail the same check.
# TypeScript is the one pinned in tools/typecheck (scripts/npm-deps.sh installs it).
set -euo pipefail
what=${1:?demo or answers}
src=$(cd "${2:?source folder}" && pwd)
tsc=$src/tools/typecheck/node_modules/.bin/tsc
[ -x "$tsc" ] || { echo "FAIL: $tsc missing: run scripts/npm-deps.sh (make deps)" >&2; exit 1; }

if [ "$what" = demo ]; then
  exec "$tsc" -p "$src/tools/typecheck/tsconfig.json"
fi

samples=${3:?answer_samples program}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$samples" "$work/answers.ts"
# The demo's settings, with the program's answers in the place of the demo.
config() {
  printf '{"extends": "%s", "files": ["%s", "%s"]}\n' "$src/tools/typecheck/tsconfig.json" \
    "$src/docs/kelvaro-bridge.d.ts" "$1" >"$work/tsconfig.json"
}
config "$work/answers.ts"
"$tsc" -p "$work/tsconfig.json"

# Drift: an answer with a member the declarations lack, and one without a member they require.
cat >"$work/drifted.ts" <<'TS'
const extra: VumoDesktop.PingAnswer = {"ok": true, "desktop": true, "version": 2};
const missing: VumoDesktop.StatusAnswer = {"success": true, "issued": false, "approval_key": "", "expires_at": 0};
TS
config "$work/drifted.ts"
if "$tsc" -p "$work/tsconfig.json" >"$work/drifted.txt" 2>&1; then
  echo "FAIL: drifted answers pass the type check" >&2
  exit 1
fi
for line in 1 2; do
  grep -q "drifted.ts($line," "$work/drifted.txt" || {
    echo "FAIL: drifted answer on line $line not found:" >&2
    cat "$work/drifted.txt" >&2
    exit 1
  }
done
echo "typecheck: the program's answers meet the declarations; drifted ones do not"
