#!/usr/bin/env bash
# Runs each libFuzzer target for a bounded time, from a seed corpus kept in fuzz/corpus/.
set -euo pipefail
build=${1:?build folder}
seconds=${2:-60}
here=$(cd "$(dirname "$0")/.." && pwd)
# Every target that fuzz/ holds a source for, as the Makefile builds them.
for source in "$here"/fuzz/fuzz_*.cpp; do
  target=$(basename "$source" .cpp)
  work="$build/fuzz-corpus/$target"
  mkdir -p "$work"
  echo "== $target for ${seconds}s"
  "$build/fuzz/$target" -max_total_time="$seconds" -max_len=20000 -print_final_stats=1 -artifact_prefix="$build/fuzz-" \
    "$work" "$here/fuzz/corpus/$target" 2>&1 | tail -n 12
done
