#!/usr/bin/env bash
# A trading day's feed into the real page, two ways, in the same engine (WebKitGTK):
#   program  run_kelvaro as a user starts it: the page subscribes through the bridge
#            (/kis/issue, /kis/connect, /kis/send) and the ticks come in through the relay
#   direct   the same page in a bare window of the same engine opening its own WebSocket to the
#            same feed (the baseline: the natural ceiling)
# The feed is the KIS stand-in: 200-byte stamped ticks over 20 codes at 500 and 5,000 msg/s; the
# page (bench/web/trading_day.html) updates a price table per tick. Each rate runs both ways in
# several rounds, alternating which goes first; each figure is the median of the rounds beside
# the baseline's median, its ratio the median of the rounds' ratios with their spread (lowest
# and highest), so that a change is judged against the machine's noise:
#   cpu_per_100k_ticks_<rate>   CPU seconds (user + system) of the process and its engine
#                               processes per 100,000 ticks the page counted, after a warm-up
#   tick_latency_{p50,p99,max}_<rate>  ms from the feed's stamp to the page's callback
#   startup_to_load             ms from exec to the page's load event, median of several starts
#
# Everything runs inside scripts/standin-env.sh --net (a private loopback-only network in which
# the approval host name is the stand-in's) under its own Xvfb, so the program runs unchanged and
# fixed ports cannot collide with anything else. Knobs: BENCH_TRADING_DAY_SECONDS (measured
# window, 15), BENCH_TRADING_DAY_WARMUP (3), BENCH_TRADING_DAY_RATES ("500 5000"),
# BENCH_TRADING_DAY_ROUNDS (5), BENCH_TRADING_DAY_STARTS (5), BENCH_TRADING_DAY_CODES (20).
# Profiles of the first round at BENCH_TRADING_DAY_PERF_RATE (the highest rate) for 10 s, into
# BUILD/bench/trading_day-{program,direct}.*; they skew that round's figures:
#   BENCH_TRADING_DAY_PERF=1      perf record -g of each way's processes (.perf)
#   BENCH_TRADING_DAY_PERF=stat   CPU, system calls and context switches of each thread (.stat)
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
standins=$build/tools/standins/kelvaro_standins
program=$build/run_kelvaro
helper=$build/bench/window_trading_day
state=$build/bench/trading_day-state

die() { echo "trading_day: $*" >&2; exit 1; }

if [ -z "${TRADING_DAY_INSIDE:-}" ]; then
  for f in "$standins" "$program" "$helper"; do [ -x "$f" ] || die "no $f (build it first)"; done
  "$standins" --state "$state" --init > /dev/null
  ns=$(mktemp -d)
  status=0
  TRADING_DAY_INSIDE=1 bash "$root/scripts/standin-env.sh" --ca "$state/ca.crt" --dir "$ns" --net -- \
    env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
    xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" bash "$0" "$build" || status=$?
  rm -rf "$ns"
  exit $status
fi

seconds=${BENCH_TRADING_DAY_SECONDS:-15}
warm=${BENCH_TRADING_DAY_WARMUP:-3}
rates=${BENCH_TRADING_DAY_RATES:-"500 5000"}
starts=${BENCH_TRADING_DAY_STARTS:-5}
rounds=${BENCH_TRADING_DAY_ROUNDS:-5}
perf_mode=${BENCH_TRADING_DAY_PERF:-0}
perf_rate=${BENCH_TRADING_DAY_PERF_RATE:-${rates##* }}
[ "$perf_mode" != 0 ] || perf_rate=none
codes=${BENCH_TRADING_DAY_CODES:-20}
# Under Xvfb, GPU compositing can leave the page blank; benchmarks only, never the product.
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1

# shellcheck source=lib/common.sh
source "$here/lib/common.sh"

# Every process is started in a group of its own, so that it and its engine processes stop together.
groups=()
start_group() {
  local name=$1; shift
  setsid "$@" > "$work/$name.out" 2> "$work/$name.log" &
  group=$!
  groups+=("$group")
}
# Whether process PID still runs (a zombie, ended but not yet waited for, does not).
running() {
  local stat
  read -r stat 2>/dev/null < "/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
stop_group() {
  kill -TERM -- "-$1" 2>/dev/null || true
  for _ in $(seq 30); do running "$1" || break; sleep 0.1; done
  kill -KILL -- "-$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local g kept=()
  for g in "${groups[@]}"; do [ "$g" = "$1" ] || kept+=("$g"); done
  groups=("${kept[@]}")
}
stop_all() {
  local g
  for g in "${groups[@]}"; do stop_group "$g"; done
}
trap 'stop_all; bench_cleanup' EXIT
trap 'exit 130' INT TERM HUP

# 20 ms without starting a process: a read that times out on a pipe nobody writes to.
exec {nap_fd}<> <(:)
nap() { read -rt 0.02 -u "$nap_fd" _ || true; }

# The first report of KIND from run RUN, waiting up to SECONDS; a report of kind "error" from that
# run ends the benchmark with the page's message.
# The file is read by the shell itself and jq runs only when it has grown, so that waiting
# through a measured window costs next to no CPU.
report=""
wait_report() {
  local run=$1 kind=$2 limit=$3 pid=$4 found seen=-1 lines
  for _ in $(seq $((limit * 50))); do
    mapfile -t lines < "$work/site.out"
    if [ "${#lines[@]}" = "$seen" ]; then
      running "$pid" || { tail -n 20 "$work/$run.log" >&2; die "$run: the process ended"; }
      nap
      continue
    fi
    seen=${#lines[@]}
    found=$(printf '%s\n' "${lines[@]:1}" | jq -c --arg r "$run" 'select(.run == $r)')
    report=$(jq -c --arg k "$kind" 'select(.kind == $k)' <<<"$found" | head -n1)
    [ -n "$report" ] && return 0
    if grep -q '"kind":"error"' <<<"$found"; then
      die "$run: the page reported $(grep '"kind":"error"' <<<"$found" | head -n1)"
    fi
    running "$pid" || { tail -n 20 "$work/$run.log" >&2; die "$run: the process ended"; }
    nap
  done
  tail -n 20 "$work/$run.log" >&2
  die "$run: no '$kind' report within $limit s"
}

# Process ROOT and its descendants, one a line: "pid class cpu", class being ours (ROOT
# itself), web or network (the engine's processes) or etc (sandbox launchers, helpers), cpu the
# CPU seconds (user + system) so far.
process_tree() {
  # A process that ends between the listing and the read is no error (pipefail would make it one).
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v root="$1" -v hz="$(getconf CLK_TCK)" '
    {
      lp = index($0, "("); rp = 0
      for (i = length($0); i > 0; i--) if (substr($0, i, 1) == ")") { rp = i; break }
      pid = substr($0, 1, lp - 2) + 0
      name[pid] = substr($0, lp + 1, rp - lp - 1)
      split(substr($0, rp + 2), f, " ")
      parent[pid] = f[2] + 0
      cpu[pid] = (f[12] + f[13]) / hz
    }
    END {
      for (p in cpu) {
        for (up = p; up > 1 && up != root; up = parent[up]) {}
        if (up != root) continue
        if (p == root) class = "ours"
        else if (name[p] ~ /^WebKitWebProces/) class = "web"
        else if (name[p] ~ /^WebKitNetworkPr/) class = "network"
        else class = "etc"
        printf "%d %s %.2f\n", p, class, cpu[p]
      }
    }'
}

# CPU seconds so far of ROOT's tree as "ours web network etc".
cpu_tree() {
  process_tree "$1" | awk '{ s[$2] += $3 }
    END { printf "%.2f %.2f %.2f %.2f\n", s["ours"], s["web"], s["network"], s["etc"] }'
}

free_local_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# Starts MODE (program or direct) on page URL as run RUN; the process group is in $group. The
# program gets its own app-data folder and local server port each time.
launch() {
  local mode=$1 run=$2 url=$3 stamp=$work/$2.stamp
  if [ "$mode" = program ]; then
    local home=$work/home-$run
    mkdir -p "$home"
    start_group "$run" "$helper" exec "$stamp" env HOME="$home" APPDATA="$home/AppData" \
      XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
      VUMO_HANTU_NO_DIALOGS=1 VUMO_HANTU_PORT="$(free_local_port)" VUMO_V4_URL="$url" \
      VUMO_KIS_WS_URL="ws://127.0.0.1:$realtime_port" "$program"
  else
    start_group "$run" "$helper" exec "$stamp" "$helper" bare "$url"
  fi
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# ---- the page's server (also the web application's ticket and redeem routes) ------------------
creds=$state/demo-credentials.json
start_group site "$helper" serve "$here/web/trading_day.html" "$creds"
for _ in $(seq 100); do [ -s "$work/site.out" ] && break; sleep 0.05; done
site_port=$(head -n1 "$work/site.out")
[ -n "$site_port" ] || die "the page server did not start: $(cat "$work/site.log")"
page="http://127.0.0.1:$site_port/"
realtime_port=0

echo "trading day: $codes codes, 200-byte stamped ticks; ${seconds} s measured after ${warm} s of ticks"
echo

# ---- start-up: exec to the page's load event ---------------------------------------------------
declare -A startup
resolution="" clock_rtt=""
for i in $(seq "$starts"); do
  for mode in program direct; do
    run="start-$mode-$i"
    launch "$mode" "$run" "$page?mode=$mode&run=$run"
    wait_report "$run" loaded 60 "$group"
    exec_us=$(cat "$work/$run.stamp")
    startup[$mode]+="$(jq -r .load_mono_us <<<"$report" | awk -v e="$exec_us" '{ printf "%.0f", ($1 - e) / 1000 }') "
    resolution=$(jq -r .resolution_ms <<<"$report")
    clock_rtt=$(jq -r .clock_rtt_ms <<<"$report")
    stop_group "$group"
  done
done
start_program=$(tr ' ' '\n' <<<"${startup[program]}" | grep . | median)
start_direct=$(tr ' ' '\n' <<<"${startup[direct]}" | grep . | median)
echo "start-up, exec to the page's load event (median of $starts; all, ms: program ${startup[program]}; bare ${startup[direct]})"
awk -v a="$start_program" -v b="$start_direct" 'BEGIN {
  printf "  program (run_kelvaro)     %7.0f ms\n  bare window (baseline)    %7.0f ms\n", a, b
  printf "  ratio %.2f (bar <= 1.2)\n", a / b }'
awk -v r="$clock_rtt" -v s="$resolution" 'BEGIN {
  printf "  clock shared with the page: best round trip %.2f ms; performance.now() steps of %.3f ms\n", r, s }'
record_figure startup_to_load "$start_program" ms "$start_direct" "ratio <= 1.2"
echo

# A profile of MODE's processes (the tree of PID) for 10 s, in the background; see the knobs.
perf_pids=()
start_profile() {
  local mode=$1 pid=$2 pids
  pids=$(process_tree "$pid" | awk '{ print $1 }' | paste -sd,)
  if [ "$perf_mode" = stat ]; then
    perf stat --per-thread -e task-clock,raw_syscalls:sys_enter,context-switches \
      -o "$build/bench/trading_day-$mode.stat" -p "$pids" -- sleep 10 > "$work/perf.log" 2>&1 &
  else
    perf record -g -o "$build/bench/trading_day-$mode.perf" -p "$pids" -- sleep 10 \
      > "$work/perf.log" 2>&1 &
  fi
  perf_pids+=($!)
}
finish_profile() {
  local p
  for p in "${perf_pids[@]}"; do wait "$p" || true; done
  perf_pids=()
}

# ---- the feed at each rate -----------------------------------------------------------------------
for rate in $rates; do
  start_group "standins-$rate" "$standins" --state "$state" --services approval,realtime \
    --tick-rate "$rate" --tick-bytes 200 --tick-stamp --record-limit 0 --ping-interval 0 --seed 1
  feed=$group
  for _ in $(seq 100); do [ -s "$work/standins-$rate.out" ] && break; sleep 0.05; done
  realtime_port=$(head -n1 "$work/standins-$rate.out" | jq -r '.realtime // empty')
  [ -n "$realtime_port" ] || die "the stand-ins did not start: $(cat "$work/standins-$rate.log")"
  wait_port 9443 || die "the approval stand-in is not listening"
  # The request goes in through stdin, so that the secret stays out of the process list.
  key=$(jq -c '{grant_type: "client_credentials", appkey: .app_key, secretkey: .app_secret}' "$creds" |
    curl -sf --cacert "$state/ca.crt" -H 'Content-Type: application/json' --data-binary @- \
      https://openapi.koreainvestment.com:9443/oauth2/Approval | jq -r .approval_key)
  [ -n "$key" ] && [ "$key" != null ] || die "no approval key from the approval stand-in"

  declare -A all=()
  echo "$rate msg/s, $rounds rounds (the two ways alternate which goes first)"
  printf "  %-27s %7s %6s %9s %18s %7s %7s %7s\n" "" ticks msg/s "CPU/100k" "(ours web net etc)" p50 p99 max
  for round in $(seq "$rounds"); do
    # Alternating order, so that a machine that drifts during the rounds favours neither way.
    if ((round % 2)); then order="program direct"; else order="direct program"; fi
    for mode in $order; do
      run="$mode-$rate-$round"
      launch "$mode" "$run" "$page?mode=$mode&run=$run&feed=1&ws=$realtime_port&key=$key&codes=$codes&warm=$warm&seconds=$seconds"
      pid=$group
      wait_report "$run" mark 60 "$pid"
      read -r -a cpu0 <<<"$(cpu_tree "$pid")"
      if [ "$round" = 1 ] && [ "$rate" = "$perf_rate" ]; then start_profile "$mode" "$pid"; fi
      wait_report "$run" done $((seconds + 30)) "$pid"
      read -r -a cpu1 <<<"$(cpu_tree "$pid")"
      stop_group "$pid"
      ticks=$(jq -r .ticks <<<"$report")
      [ "$ticks" -gt 0 ] || die "$run: no ticks in the measured window"
      read -r per ours web net other < <(awk -v t="$ticks" \
        -v a="${cpu1[*]}" -v b="${cpu0[*]}" 'BEGIN {
          split(a, x, " "); split(b, y, " "); s = 100000 / t; total = 0
          for (i = 1; i <= 4; i++) { d[i] = (x[i] - y[i]) * s; total += d[i] }
          printf "%.3f %.3f %.3f %.3f %.3f\n", total, d[1], d[2], d[3], d[4] }')
      read -r p50 p99 max elapsed gaps bytes < <(jq -r \
        '"\(.p50_ms) \(.p99_ms) \(.max_ms) \(.elapsed_ms) \(.gaps) \(.tick_bytes)"' <<<"$report")
      label="$round: program (run_kelvaro)"
      [ "$mode" = direct ] && label="$round: bare window (baseline)"
      awk -v l="$label" -v t="$ticks" -v e="$elapsed" -v c="$per" -v o="$ours" -v w="$web" -v n="$net" \
        -v x="$other" -v a="$p50" -v b="$p99" -v m="$max" 'BEGIN {
        printf "  %-27s %7d %6.0f %8.2fs  %4.2f %4.2f %4.2f %4.2f %6.2f %7.2f %7.2f\n",
          l, t, t / (e / 1000), c, o, w, n, x, a, b, m }'
      [ "$bytes" = 200 ] || echo "  ($run: the last tick had $bytes characters, not 200)"
      [ "$gaps" = 0 ] || echo "  ($run: $gaps ticks out of sequence or missing in the window)"
      # A way that cannot keep up counts fewer ticks, and its delays grow with the backlog.
      awk -v l="$label" -v t="$ticks" -v e="$elapsed" -v r="$rate" 'BEGIN {
        got = t / (e / 1000)
        if (got < 0.95 * r) printf "  (%s fell behind: %.0f of %d msg/s reached the page)\n", l, got, r }'
      all[cpu_$mode]+=" $per"
      all[p50_$mode]+=" $p50"
      all[p99_$mode]+=" $p99"
      all[max_$mode]+=" $max"
    done
  done
  finish_profile
  stop_group "$feed"
  echo "  medians of the $rounds rounds; ratio = median of the rounds' ratios (their spread)"
  # Where ticks come in batches the program must cost no more than the bare window at all.
  cpu_bar="ratio <= 1.05"
  [ "$rate" -ge 5000 ] && cpu_bar="ratio <= 1.0"
  for f in cpu p99 p50 max; do
    case $f in
      cpu) name="cpu_per_100k_ticks_$rate" unit=s bar=$cpu_bar label="CPU/100k ticks" ;;
      p99) name="tick_latency_p99_$rate" unit=ms bar="ratio <= 1.2" label="tick delay p99" ;;
      p50) name="tick_latency_p50_$rate" unit=ms bar="shown beside p99" label="tick delay p50" ;;
      max) name="tick_latency_max_$rate" unit=ms bar="shown beside p99" label="tick delay max" ;;
    esac
    read -r -a a_all <<<"${all[${f}_program]}"; read -r -a b_all <<<"${all[${f}_direct]}"
    ratios=()
    for i in "${!a_all[@]}"; do
      ratios+=("$(awk -v a="${a_all[$i]}" -v b="${b_all[$i]}" 'BEGIN { printf "%.4f", (b > 0) ? a / b : 0 }')")
    done
    a=$(printf '%s\n' "${a_all[@]}" | median)
    b=$(printf '%s\n' "${b_all[@]}" | median)
    ratio=$(printf '%s\n' "${ratios[@]}" | median)
    low=$(printf '%s\n' "${ratios[@]}" | sort -g | head -n1)
    high=$(printf '%s\n' "${ratios[@]}" | sort -g | tail -n1)
    printf "  %-16s program %8.2f %-2s  bare %8.2f %-2s  ratio %.2f (%.2f to %.2f; bar: %s)\n" \
      "$label" "$a" "$unit" "$b" "$unit" "$ratio" "$low" "$high" "$bar"
    record_figure "$name" "$a" "$unit" "$b" "$bar" "$ratio" \
      "$(jq -nc --argjson min "$low" --argjson max "$high" --argjson n "$rounds" '{min: $min, max: $max, rounds: $n}')"
  done
  echo "  (CPU in seconds per 100,000 ticks: ours = the process itself, web/net = the engine's web and"
  echo "   network processes, etc = sandbox helpers; delays in ms)"
  echo
done
