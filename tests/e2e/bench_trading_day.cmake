# The trading-day benchmark (bench/trading_day.sh) in a tiny mode: one start-up, one rate, two
# rounds of two seconds measured. It checks that the whole road still works for both ways of feeding the page
# and that every figure is recorded with a value and a baseline; the figures themselves are not
# judged here (make bench does that). Label "bench", so that `-LE bench` leaves it out.
if(KELVARO_GUI AND KELVARO_BENCH AND TARGET kelvaro_standins AND TARGET run_kelvaro)
  set(_smoke_script ${CMAKE_CURRENT_BINARY_DIR}/bench_trading_day_smoke.sh)
  file(WRITE ${_smoke_script} [=[#!/usr/bin/env bash
# bench_trading_day_smoke.sh <source folder> <build folder>
set -euo pipefail
figures=$(mktemp)
out=$(mktemp)
trap 'rm -f "$figures" "$out"' EXIT
KELVARO_BENCH_FIGURES=$figures BENCH_TRADING_DAY_SECONDS=2 BENCH_TRADING_DAY_WARMUP=1 \
  BENCH_TRADING_DAY_RATES=500 BENCH_TRADING_DAY_STARTS=1 BENCH_TRADING_DAY_ROUNDS=2 \
  bash "$1/bench/trading_day.sh" "$2" | tee "$out"
for line in "start-up, exec to the page's load event" "1: program (run_kelvaro)" \
            "2: bare window (baseline)" "CPU/100k ticks   program"; do
  grep -qF "$line" "$out" || { echo "missing from the output: $line" >&2; exit 1; }
done
for name in startup_to_load cpu_per_100k_ticks_500 tick_latency_p50_500 tick_latency_p99_500 \
            tick_latency_max_500; do
  jq -es --arg n "$name" 'map(select(.name == $n)) | length == 1 and
    (.[0].value | type == "number" and . > 0) and (.[0].baseline | type == "number" and . > 0)' \
    "$figures" > /dev/null || { echo "figure $name missing or not positive" >&2; exit 1; }
done
# Each rate's figures are medians of the rounds, their ratio beside its spread.
jq -es 'map(select(.name == "cpu_per_100k_ticks_500")) | .[0].spread.rounds == 2 and
  .[0].spread.min <= .[0].ratio and .[0].ratio <= .[0].spread.max' "$figures" > /dev/null ||
  { echo "cpu_per_100k_ticks_500 has no spread of its 2 rounds around its ratio" >&2; exit 1; }
]=])
  add_test(NAME bench_trading_day_smoke
           COMMAND bash ${_smoke_script} ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  set_tests_properties(bench_trading_day_smoke PROPERTIES LABELS bench TIMEOUT 120 RUN_SERIAL TRUE)
endif()
