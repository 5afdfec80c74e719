#!/usr/bin/env bash
# The real WebKitGTK window: push throughput into the page with the delay from push to page
# callback, beside the shell's own ceiling (trivial scripts) and the same push scripts built
# in advance; the program's own resident memory after load, idle, beside a bare window; and,
# on request (BENCH_SUSTAINED=1 or --sustained, about a minute), the web process's memory under
# a steady 5,000 messages a second.
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
shift
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" bash "$0" "$build" "$@"
fi
# Under Xvfb, GPU compositing can leave the page blank; benchmarks only, never the product.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
source "$(dirname "$0")/lib/common.sh"
bin="$build/bench/window_push"
sustained=${BENCH_SUSTAINED:-0}
[ "${1:-}" = "--sustained" ] && sustained=1

"$bin" throughput "${BENCH_PUSH_MESSAGES:-100000}" "${BENCH_PUSH_ROUNDS:-3}"
echo

app=$("$bin" rss-app 2>/dev/null | tail -n1)
bare=$("$bin" rss-bare 2>/dev/null | tail -n1)
echo "resident memory of our process after load, idle (the web process not counted)"
awk -v a="$app" -v b="$bare" 'BEGIN {
  printf "  run_kelvaro start-up (window, local server, relay client, bridge): %6.1f MiB\n", a
  printf "  bare window on the same page (baseline):                          %6.1f MiB\n", b
  printf "  program/bare %.2f (%+.1f MiB)\n", a / b, a - b }'
record_figure rss_program_idle_mib "$app" MiB "$bare" "information: the whole program vs a bare window"
echo

if [ "$sustained" = 1 ]; then
  "$bin" sustained "${BENCH_SUSTAINED_SECONDS:-60}" 5000
else
  echo "sustained minute at 5,000 msg/s: skipped (BENCH_SUSTAINED=1 or --sustained runs it)"
fi
