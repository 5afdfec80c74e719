#!/usr/bin/env bash
# Runs every benchmark script in bench/ (or those named: `run-bench.sh build relay window`)
# against one build folder. Each prints its figures beside the baseline measured in the same run
# and records them; every recorded figure of the run ends up in BUILD/bench/summary.json, a JSON
# array of {"name", "value", "unit", "baseline", "ratio", "bar"}.
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
shift
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build/bench"
export KELVARO_BENCH_FIGURES="$build/bench/figures.jsonl"
: > "$KELVARO_BENCH_FIGURES"
scripts=()
if [ $# -eq 0 ]; then
  scripts=("$here"/bench/*.sh)
else
  for name in "$@"; do scripts+=("$here/bench/$name.sh"); done
fi
status=0
for script in "${scripts[@]}"; do
  echo "=== $(basename "$script" .sh) ==="
  if ! bash "$script" "$build"; then
    echo "benchmark $(basename "$script") failed" >&2
    status=1
  fi
  echo
done
jq -s . "$KELVARO_BENCH_FIGURES" > "$build/bench/summary.json"
echo "every figure: $build/bench/summary.json ($(jq length "$build/bench/summary.json") figures)"
exit $status
