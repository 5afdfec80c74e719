#!/usr/bin/env bash
# Runs every benchmark script in bench/ against one build folder. Each prints its figures beside
# the baseline measured in the same run.
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
status=0
for script in "$here"/bench/*.sh; do
  echo "=== $(basename "$script" .sh) ==="
  if ! bash "$script" "$build"; then
    echo "benchmark $(basename "$script") failed" >&2
    status=1
  fi
  echo
done
exit $status
