#!/usr/bin/env bash
# Runs every libFuzzer target (one per fuzz/fuzz_*.cpp) from the seed corpus kept in
# fuzz/corpus/<target>/ until it has executed FUZZ_RUNS inputs (10 million) or has run for the
# time bound, whichever comes first, then prints what each run did and writes the same as JSON
# to <build>/fuzz-report.json.
#
#   run-fuzz.sh [--smoke] <build> [seconds]
#
# A full run that stops short of FUZZ_RUNS for any target fails, so that a short run is never
# read as a deep one; --smoke (CI's short run) only says so. A crash, leak or timeout always
# fails. FUZZ_JOBS targets run at once, each in its own single process, so every figure is what
# one process counted. New inputs go to <build>/fuzz-corpus/<target>/, never to the seeds.
set -euo pipefail
smoke=0
if [ "${1:-}" = --smoke ]; then
  smoke=1
  shift
fi
build=$(cd "${1:?build folder}" && pwd)
seconds=${2:-60}
runs=${FUZZ_RUNS:-10000000}
jobs=${FUZZ_JOBS:-1}
here=$(cd "$(dirname "$0")/.." && pwd)
logs="$build/fuzz-logs"
report="$build/fuzz-report.json"

# A smaller quarantine than AddressSanitizer's 256 MB: a freed block is still caught for the
# next 64 MB of frees, far more than one input frees, and the targets run about a quarter
# faster (fewer fresh pages) in a third of the memory.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=64}

# 10000000 -> 10M, for the messages.
short_count() {
  local n=$1
  if ((n % 1000000 == 0)); then echo "$((n / 1000000))M"; elif ((n % 1000 == 0)); then
    echo "$((n / 1000))k"
  else echo "$n"; fi
}
goal=$(short_count "$runs")

# Files and bytes of the corpus folders given.
corpus_size() {
  local files=0 bytes=0 f b
  for dir in "$@"; do
    [ -d "$dir" ] || continue
    f=$(find "$dir" -type f | wc -l)
    b=$(find "$dir" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
    files=$((files + f))
    bytes=$((bytes + b))
  done
  echo "$files $bytes"
}

# Runs one target; its output goes to $logs/<target>.log and its figures, as shell
# assignments, to $logs/<target>.result.
run_target() {
  local target=$1
  local work="$build/fuzz-corpus/$target" seeds="$here/fuzz/corpus/$target"
  local log="$logs/$target.log" artifacts="$build/fuzz-artifacts/$target"
  mkdir -p "$work" "$seeds" "$artifacts"
  local before after status=0 start end
  before=$(find "$artifacts" -type f | wc -l)
  start=$(date +%s)
  "$build/fuzz/$target" -runs="$runs" -max_total_time="$seconds" -max_len=20000 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "$seeds" >"$log" 2>&1 ||
    status=$?
  end=$(date +%s)
  after=$(find "$artifacts" -type f | wc -l)
  # The last status line: "#N DONE cov: C ft: F corp: ..." (or the last "#N ..." before a crash).
  local line executions exec_s cov ft
  line=$(grep -E '^#[0-9]+.* cov: ' "$log" | tail -n 1 || true)
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  exec_s=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  [ -n "$executions" ] || executions=$(sed -E 's/^#([0-9]+).*/\1/' <<<"$line")
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$line")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$line")
  read -r files bytes < <(corpus_size "$work" "$seeds")
  {
    echo "executions=${executions:-0} exec_s=${exec_s:-0} elapsed=$((end - start))"
    echo "cov=${cov:-0} ft=${ft:-0} files=$files bytes=$bytes"
    echo "crashes=$((after - before)) status=$status"
    echo "done=$(grep -cE '^#[0-9]+[[:space:]]+DONE ' "$log" || true)"
  } >"$logs/$target.result"
}

# Slowest first, by the last report's executions per second, so that a slow target does not
# start last and then run alone; a target that the last report does not know counts as slowest.
declare -A last_speed=()
if [ -f "$report" ]; then
  while read -r name executions elapsed; do
    last_speed[$name]=$((executions / (elapsed > 0 ? elapsed : 1)))
  done < <(sed -nE 's/.*"target": "([^"]+)", "executions": ([0-9]+),.*"seconds": ([0-9]+).*/\1 \2 \3/p' \
    "$report")
fi
targets=()
while read -r _ target; do targets+=("$target"); done < <(
  for source in "$here"/fuzz/fuzz_*.cpp; do
    target=$(basename "$source" .cpp)
    echo "${last_speed[$target]:-0} $target"
  done | sort -n -k1,1 -k2,2)
rm -rf "$logs"
mkdir -p "$logs"
echo "== ${#targets[@]} targets, each until $goal executions or ${seconds}s, $jobs at a time"
running=0
for target in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait || true

failed=0
rows=()
for target in $(printf '%s\n' "${targets[@]}" | sort); do
  executions=0 exec_s=0 elapsed=0 cov=0 ft=0 files=0 bytes=0 crashes=0 status=1 done=0
  # shellcheck disable=SC1090
  [ -f "$logs/$target.result" ] && source "$logs/$target.result"
  echo
  echo "== $target"
  grep -E '^(#[0-9]+[[:space:]]+(INITED|DONE) |==[0-9]+==|SUMMARY|stat::|artifact_prefix|Test unit written|Done [0-9]+ runs)' \
    "$logs/$target.log" | tail -n 12 || true
  verdict=ok
  if ((status != 0 || crashes != 0 || done == 0)); then
    verdict=failed
    failed=1
    echo "!! $target failed (exit status $status, $crashes new files in" \
      "$build/fuzz-artifacts/$target/); the whole output is $logs/$target.log"
  elif ((executions < runs)); then
    verdict=short
    echo "!! short of $goal: $executions executions in ${elapsed} s"
    ((smoke)) || failed=1
  fi
  rows+=("$target $executions $exec_s $cov $ft $files $bytes $crashes $elapsed $verdict")
done

echo
echo "== Summary (goal $goal executions or ${seconds}s per target; corpus = seeds + found)"
{
  echo "target executions exec/s cov ft corpus_files corpus_bytes crashes seconds result"
  printf '%s\n' "${rows[@]}"
} | column -t

{
  echo "{\"goal_runs\": $runs, \"max_seconds\": $seconds, \"smoke\": $([ "$smoke" = 1 ] && echo true || echo false), \"targets\": ["
  sep=""
  for row in "${rows[@]}"; do
    read -r target executions exec_s cov ft files bytes crashes elapsed verdict <<<"$row"
    printf '%s  {"target": "%s", "executions": %s, "exec_per_s": %s, "cov": %s, "ft": %s, ' \
      "$sep" "$target" "$executions" "$exec_s" "$cov" "$ft"
    printf '"corpus_files": %s, "corpus_bytes": %s, "crashes": %s, "seconds": %s, "result": "%s"}' \
      "$files" "$bytes" "$crashes" "$elapsed" "$verdict"
    sep=$',\n'
  done
  printf '\n]}\n'
} >"$report"
echo "(also in $report)"
if ((failed)); then
  if ((smoke)); then echo "fuzzing failed" >&2; else echo "fuzzing failed or fell short of $goal" >&2; fi
fi
exit $failed
