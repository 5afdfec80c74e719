#!/usr/bin/env bash
# `make soak`: an accelerated trading day of the real program against the stand-ins.
#
#   bash scripts/soak.sh [BUILD_DIR]        (default: build)
#
# The unchanged program (BUILD_DIR/run_kelvaro, started as a user starts it, with an app-data
# folder of its own) shows the demo page in drive mode on a private Xvfb, all inside
# scripts/standin-env.sh --net with the stand-ins. Two phases, each with fresh stand-ins and a
# fresh start of the program:
#
# memory     5,000,000 numbered ticks at 5,000 a second over 41 subscriptions into the page,
#            the resident memory (VmRSS) of the program and of its web process sampled every
#            10 s; the growth after the first minute (largest sample after it minus the first
#            sample after it) must stay under 20 MiB for each. Meanwhile, for 3 minutes from the
#            first minute on, 16 connections hammer /kis/status and /kis/send (soak/hammer.lua)
#            and one more reads /kis/ping for its p99; every answer must be a 2xx with
#            "success":true.
# reconnect  10 minutes of numbered ticks at 500 a second over 5 subscriptions while the
#            stand-in drops the connection every 2-5 s (refusing one opening in four after a
#            drop); the program reopens and re-subscribes on its own. Every message the
#            stand-in wrote must reach the page once and in order, and ticks must resume on
#            every new connection.
# session    10 minutes of numbered ticks at 200 a second over 5 subscriptions under the KIS
#            session rules: a heartbeat every second that must be answered within 3 s (the page
#            does not echo them, so the program's own answer is what counts), one session per
#            app key. Midway the stand-in's connection goes silent (open, nothing sent or read)
#            and its next 3 openings are refused; the program must notice, replace it and
#            re-subscribe. Nothing lost or repeated, no connection dropped for an unanswered
#            heartbeat, ticks on the replacement; the report keeps the connection states the
#            page was given (every member, "reason" included) and a count of each reason.
#
# SOAK_MINUTES (default 30) scales every phase's tick count and duration by SOAK_MINUTES/30.
# SOAK_PHASES (default "memory reconnect session") picks phases; SOAK_DIR (default BUILD_DIR/soak) is
# where report.json, the samples and the logs go; SOAK_PLOT (default docs/soak-memory.png when
# the memory phase runs at full scale, else SOAK_DIR/soak-memory.png) is the memory plot.
# SOAK_NO_BUILD=1 skips building the programs. Exits 1 when a bar is missed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

say() { echo "soak: $*"; }
die() { echo "soak: $*" >&2; exit 2; }

# ---- outside the namespace: build, make the stand-ins' CA, then re-run inside --------------------
if [ "${1:-}" != --inner ]; then
  build=${1:-build}
  [[ "$build" = /* ]] || build="$PWD/$build"
  if [ "${SOAK_NO_BUILD:-}" != 1 ]; then
    cmake --build "$build" --target run_kelvaro kelvaro_standins
  fi
  [ -x "$build/run_kelvaro" ] || die "no $build/run_kelvaro (is KELVARO_GUI off in $build?)"
  out=${SOAK_DIR:-$build/soak}
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  rm -rf "$out/memory" "$out/reconnect" "$out/session" "$out/report.json"
  "$build/tools/standins/kelvaro_standins" --state "$out/state" --init >/dev/null
  export SOAK_DIR=$out
  # Without a display of our own the program gets a private Xvfb inside.
  exec bash "$root/scripts/standin-env.sh" --net --ca "$out/state/ca.crt" --dir "$out/ns" -- \
    bash "${BASH_SOURCE[0]}" --inner "$build"
fi

build=$2
out=$SOAK_DIR
program="$build/run_kelvaro"
standins="$build/tools/standins/kelvaro_standins"
minutes=${SOAK_MINUTES:-30}
phases=${SOAK_PHASES:-memory reconnect session}
scale=$(awk -v m="$minutes" 'BEGIN { if (m <= 0) exit 1; printf "%.6f", m / 30 }') ||
  die "SOAK_MINUTES must be a positive number"
scaled() { awk -v v="$1" -v s="$scale" 'BEGIN { printf "%d", v * s + 0.5 }'; }

APPROVAL_PORT=9443     # fixed in the program, like the real service
LOCAL_PORT=17890       # the program's local server; the namespace has nothing else
SAMPLE_EVERY=10        # seconds between memory samples
GROWTH_LIMIT_MB=20     # resident growth after the first minute, per process
SETTLE_SECONDS=180     # at most, for the page to show what the stand-in had written when asked
STALL_SECONDS=15       # ... but no longer than this without progress
# The memory phase's feed: a trading day's ticks, faster than real.
MEMORY_TICKS=$(scaled 5000000)
MEMORY_RATE=5000
MEMORY_SUBSCRIPTIONS=41
HAMMER_CONNECTIONS=16
HAMMER_SECONDS=$(scaled 180)
# The reconnect phase: a rate this machine sustains through every reopening.
RECONNECT_SECONDS=$(scaled 600)
RECONNECT_RATE=500
RECONNECT_SUBSCRIPTIONS=5
DROP_EVERY=2:5
REFUSE_CHANCE=0.25
# The session phase: heartbeats as the real service sends them, sped up, and its limits.
SESSION_SECONDS=$(scaled 600)
SESSION_RATE=200
SESSION_SUBSCRIPTIONS=5
HEARTBEAT_EVERY=1      # seconds
ANSWER_WITHIN=3        # seconds, or the stand-in drops the connection
SESSION_REFUSALS=3     # openings refused right after the connection goes silent

# Everything started is stopped on the way out, last started first; a process group each, so
# that the web view's processes go with the program.
pids=()
stop_pid() {
  local pid=$1
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
stop_all() {
  local idx
  for ((idx = ${#pids[@]} - 1; idx >= 0; idx--)); do stop_pid "${pids[idx]}"; done
  pids=()
}
trap stop_all EXIT
trap 'echo; say "stopping"; exit 130' INT TERM HUP
start() { setsid "$@" & pids+=("$!"); }

# ---- the stand-ins' admin port -------------------------------------------------------------------
admin() {  # admin METHOD PATH [JSON]
  curl -sS --max-time 10 -X "$1" -H 'Content-Type: application/json' \
    ${3:+--data-binary "$3"} "http://127.0.0.1:$admin_port$2"
}
stats() { admin GET /__standin/stats; }

# Has the page click through one step; prints what the click got. The second argument is how
# long to wait in seconds (default 60).
drive() {
  local id r
  id=$(admin POST /__standin/drive "$1" | jq -r .id)
  for _ in $(seq $((${2:-60} * 10))); do
    r=$(admin GET "/__standin/drive/result?id=$id")
    if [ "$(jq -r .done <<<"$r")" = true ]; then
      jq -c .result <<<"$r"
      return 0
    fi
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.1
  done
  tail -n 20 "$phase_dir/kelvaro.log" >&2
  die "the page did not finish $1"
}

# ---- memory of the program and its web processes ------------------------------------------------
rss_kb() { awk '/^VmRSS:/ { print $2; found = 1 } END { if (!found) print 0 }' "/proc/$1/status" 2>/dev/null || echo 0; }
# The web processes the program started (directly or through the sandbox launcher), summed.
web_rss_kb() {
  local list pid total=0
  list=$(cat /proc/[0-9]*/stat 2>/dev/null | awk -v top="$program_pid" '
    { name = $0; sub(/^[0-9]+ \(/, "", name); sub(/\) .*/, "", name)
      rest = $0; sub(/^.*\) /, "", rest); split(rest, f, " ")
      parent[$1] = f[2]; comm[$1] = name }
    END { for (p in comm) if (comm[p] ~ /^WebKitWebProces/)
            for (up = parent[p]; up > 1; up = parent[up]) if (up == top) { print p; break } }')
  for pid in $list; do total=$((total + $(rss_kb "$pid"))); done
  echo "$total"
}

# ---- one world: stand-ins and the program ---------------------------------------------------------
start_display() {
  start Xvfb -displayfd 5 -screen 0 1400x900x24 -nolisten tcp 5>"$out/xvfb.display" 2>"$out/xvfb.log"
  for _ in $(seq 100); do [ -s "$out/xvfb.display" ] && break; sleep 0.1; done
  [ -s "$out/xvfb.display" ] || die "Xvfb did not start: $(cat "$out/xvfb.log")"
  display=":$(tr -d '[:space:]' <"$out/xvfb.display")"
}

start_world() {  # start_world PHASE standin-options...
  phase_dir="$out/$1"
  shift
  mkdir -p "$phase_dir" "$out/home"
  rm -f "$out/state/ports.json"
  start "$standins" --state "$out/state" --approval-port $APPROVAL_PORT --record-limit 0 \
    --tick-stamp "$@" >/dev/null 2>"$phase_dir/standins.log"
  standins_pid=${pids[-1]}
  for _ in $(seq 100); do [ -s "$out/state/ports.json" ] && break; sleep 0.1; done
  [ -s "$out/state/ports.json" ] || die "the stand-ins did not start: $(cat "$phase_dir/standins.log")"
  local ports
  ports=$(cat "$out/state/ports.json")
  web_port=$(jq -r .web <<<"$ports")
  admin_port=$(jq -r .admin <<<"$ports")
  origin="https://127.0.0.1:$web_port"
  start env -u DBUS_SESSION_BUS_ADDRESS DISPLAY="$display" HOME="$out/home" \
    APPDATA="$out/home/AppData/Roaming" XDG_DATA_HOME="$out/home/.local/share" \
    XDG_CONFIG_HOME="$out/home/.config" XDG_CACHE_HOME="$out/home/.cache" NO_AT_BRIDGE=1 \
    WEBKIT_DISABLE_COMPOSITING_MODE=1 VUMO_HANTU_NO_DIALOGS=1 \
    VUMO_V4_URL="$origin/index_main_v4.php?drive=1" \
    VUMO_KIS_WS_URL="ws://127.0.0.1:$(jq -r .realtime <<<"$ports")" VUMO_HANTU_PORT=$LOCAL_PORT \
    "$program" 2>"$phase_dir/kelvaro.log"
  program_pid=${pids[-1]}
  local bridge
  # A window's first page load on a busy machine can take a while.
  bridge=$(drive '{"action":"bridge"}' 180)
  [ "$(jq -r .present <<<"$bridge")" = true ] || die "the page has no desktop bridge: $bridge"
}

stop_world() {
  stop_pid "$program_pid"
  stop_pid "$standins_pid"
  pids=("${pids[0]}")  # the display stays
}

# Approval key, connection, then N valid codes: the familiar names first, then made-up ones.
open_feed() {  # open_feed SUBSCRIPTIONS
  local r i list=""
  r=$(drive '{"action":"issue"}')
  [ "$(jq -r .status <<<"$r")" = 200 ] || die "issue failed: $r"
  r=$(drive '{"action":"connect"}')
  [ "$(jq -r .status <<<"$r")" = 200 ] || die "connect failed: $r"
  local codes=(005930 000660 035420 035720 005380 051910 006400 068270 207940 000270)
  for ((i = 0; i < $1; i++)); do list+="${list:+,}\"${codes[i]:-$(printf '9%05d' "$i")}\""; done
  r=$(drive "{\"action\":\"subscribe_all\",\"codes\":[$list]}")
  echo "$r" >"$phase_dir/subscribe.json"
  [ "$(jq -r .sent <<<"$r")" = "$1" ] || die "subscribing $1 codes failed: $r"
}

# What the stand-in wrote against what the page received, as one JSON object: sent (data
# messages written), received (of those, numbers the page has), lost, duplicated, out of order,
# and the numbers up to the last one written that the page has but no connection wrote. Asks
# the stand-in first, then waits until the page has reported past the last number written by
# then (the page may be behind the feed: what was written waits in the kernel and the relay).
audit() {
  local s p last seen=-1 now_seen still=0 t0
  s=$(stats)
  last=$(jq '[.realtime.connections[].written_last_seq] | max // 0' <<<"$s")
  t0=$(date +%s)
  while p=$(stats | jq -c '.page'); [ $(( $(date +%s) - t0 )) -lt $SETTLE_SECONDS ]; do
    now_seen=$(jq ".audit.last // 0" <<<"$p")
    [ "$now_seen" -ge "$last" ] && break
    if [ "$now_seen" = "$seen" ]; then
      still=$((still + 1))
      [ $still -ge $((STALL_SECONDS * 2)) ] && break
    else
      still=0 seen=$now_seen
    fi
    sleep 0.5
  done
  jq -n --argjson s "$s" --argjson p "$p" '
    def size(r): r[1] - r[0] + 1;
    def overlap(a; b): [([a[1], b[1]] | min) - ([a[0], b[0]] | max) + 1, 0] | max;
    ($s.realtime.connections | map(select(.written_first_seq > 0)
                                   | [.written_first_seq, .written_last_seq])) as $w
    | ($w | map(.[1]) | max // 0) as $top
    | ($p.audit // {}) as $a
    | ($a.ranges // [] | map(select(.[0] <= $top) | [.[0], ([.[1], $top] | min)])) as $r
    | ($w | map(size(.)) | add // 0) as $sent
    | ([$w[] as $x | $r[] as $y | overlap($x; $y)] | add // 0) as $got
    | {sent: $sent, received: $got, lost: ($sent - $got),
       duplicated: ($a.duplicates // 0), out_of_order: ($a.out_of_order // 0),
       page_numbered: ($a.count // 0),
       never_written: ((($r | map(size(.)) | add) // 0) - $got),
       numbering_gaps: ($s.realtime.connections | map(select(.written_first_seq > 0)
                         | (.written_last_seq - .written_first_seq + 1) - .data_written) | add // 0),
       audit_complete: ($a.ranges_complete // false),
       connections: ($s.realtime.connections | length),
       drops: $s.realtime.drops, openings_refused: $s.realtime.openings_refused,
       page_reconnects: ($p.reconnects // 0),
       connections_without_ticks: [$s.realtime.connections[]
                                   | select(.open == false and .data_written == 0) | .id]}'
}

# ---- phase: memory over an accelerated day, HTTP hammering inside it ------------------------------
hammer() {  # runs in the background; writes hammer.txt and ping.txt in the phase folder
  SOAK_ORIGIN=$origin wrk -t2 -c$HAMMER_CONNECTIONS -d"${HAMMER_SECONDS}s" \
    -s "$root/soak/hammer.lua" "http://127.0.0.1:$LOCAL_PORT/kis/status" >"$phase_dir/hammer.txt" 2>&1 &
  wrk -t1 -c1 -d"${HAMMER_SECONDS}s" --latency -H "Origin: $origin" \
    "http://127.0.0.1:$LOCAL_PORT/kis/ping" >"$phase_dir/ping.txt" 2>&1 &
  wait
}

# wrk's latency ("812.00us", "1.20ms", "2.01s") in milliseconds.
wrk_ms() {
  awk -v t="$1" 'BEGIN { v = t + 0; u = t; sub(/^[0-9.]+/, "", u)
    printf "%.3f", u == "us" ? v / 1000 : u == "s" ? v * 1000 : u == "m" ? v * 60000 : v }'
}

phase_memory() {
  local warm=60 cap t0 now t written p sampled=-1 hammer_pid="" hammer_at
  # Small runs keep the same shape: warm-up and hammering start within the phase.
  warm=$(awk -v w=$warm -v d=$((MEMORY_TICKS / MEMORY_RATE)) 'BEGIN { printf "%d", (w < d / 4 ? w : d / 4) }')
  hammer_at=$warm
  # A machine that cannot keep the rate ends the phase at the nominal time (and a minute more).
  cap=$((MEMORY_TICKS / MEMORY_RATE + 60))
  say "memory: $MEMORY_TICKS ticks at $MEMORY_RATE msg/s over $MEMORY_SUBSCRIPTIONS subscriptions" \
      "(~$((MEMORY_TICKS / MEMORY_RATE)) s, at most $cap s); hammering ${HAMMER_SECONDS}s from ${hammer_at}s"
  start_world memory --tick-rate $MEMORY_RATE --seed 1
  open_feed $MEMORY_SUBSCRIPTIONS
  echo "t_s,program_kb,web_kb,page_ticks,written" >"$phase_dir/samples.csv"
  t0=$(date +%s)
  while :; do
    now=$(date +%s)
    t=$((now - t0))
    kill -0 "$program_pid" 2>/dev/null || { tail -n 30 "$phase_dir/kelvaro.log" >&2; die "the program ended"; }
    if [ -z "$hammer_pid" ] && [ $t -ge "$hammer_at" ]; then
      hammer &
      hammer_pid=$!
    fi
    s=$(stats)
    written=$(jq '[.realtime.connections[].data_written] | add // 0' <<<"$s")
    p=$(jq '.page.audit.count // 0' <<<"$s")
    if [ $((t / SAMPLE_EVERY)) -gt $sampled ]; then
      sampled=$((t / SAMPLE_EVERY))
      echo "$t,$(rss_kb "$program_pid"),$(web_rss_kb),$p,$written" >>"$phase_dir/samples.csv"
      say "  ${t}s  written $written  page $p  rss program $(($(rss_kb "$program_pid") / 1024)) MiB  web $(($(web_rss_kb) / 1024)) MiB"
    fi
    [ "$p" -ge "$MEMORY_TICKS" ] && break
    [ $t -ge $cap ] && { say "memory: time cap reached at $p ticks on the page"; break; }
    sleep 1
  done
  local elapsed=$(( $(date +%s) - t0 ))
  [ -n "$hammer_pid" ] && wait "$hammer_pid"
  local a h ping_p99
  a=$(audit)
  h=$(grep '^hammer ' "$phase_dir/hammer.txt" || echo "hammer answers=0 failures=-1 first_failure=no report")
  ping_p99=$(wrk_ms "$(awk '$1 == "99%" { print $2 }' "$phase_dir/ping.txt")")
  stop_world
  memory_json=$(jq -n --argjson a "$a" --arg csv "$(cat "$phase_dir/samples.csv")" \
    --argjson warm "$warm" --argjson elapsed "$elapsed" --argjson target "$MEMORY_TICKS" \
    --argjson rate "$MEMORY_RATE" --argjson subs "$MEMORY_SUBSCRIPTIONS" \
    --arg h "$h" --argjson ping "$ping_p99" --argjson conns $HAMMER_CONNECTIONS \
    --argjson hs "$HAMMER_SECONDS" --arg non2xx "$(awk '/Non-2xx/ { n += $4 } END { print n + 0 }' "$phase_dir/hammer.txt" "$phase_dir/ping.txt")" \
    --arg errs "$(grep -h 'Socket errors' "$phase_dir/hammer.txt" "$phase_dir/ping.txt" | head -2 | paste -sd';')" \
    --arg rps "$(awk '/Requests\/sec/ { print $2 }' "$phase_dir/hammer.txt")" '
    ($csv | split("\n") | .[1:] | map(select(length > 0) | split(",") | map(tonumber))) as $rows
    | ($rows | map(select(.[0] >= $warm))) as $after
    | def growth(i): if ($after | length) == 0 then null
                     else (($after | map(.[i]) | max) - $after[0][i]) / 1024 end;
    def field(k): ($h | capture(k + "=(?<v>[^ ]*)").v);
    {ticks_target: $target, rate_target: $rate, subscriptions: $subs, seconds: $elapsed,
     rate_sustained: (if $elapsed > 0 then ($a.sent / $elapsed | floor) else 0 end),
     samples: ($rows | length), growth_from_s: $warm,
     growth_definition: "largest VmRSS sample after the warm-up minus the first sample after it, MiB",
     rss_growth_mb: {program: growth(1), web: growth(2)},
     rss_first_mb: {program: ($rows[0][1] / 1024), web: ($rows[0][2] / 1024)},
     rss_last_mb: {program: ($rows[-1][1] / 1024), web: ($rows[-1][2] / 1024)},
     http: {connections: $conns, seconds: $hs, requests_per_s: ($rps | tonumber? // 0),
            answers: (field("answers") | tonumber), failures: (field("failures") | tonumber),
            first_failure: ($h | sub("^.*first_failure="; "")),
            non_2xx: ($non2xx | tonumber? // 0), socket_errors: $errs,
            ping_p99_ms: $ping}}
    + {feed: $a}')
  plot_memory
}

# The samples as a PNG: both processes' resident memory over time (ImageMagick).
plot_memory() {
  local png=${SOAK_PLOT:-}
  if [ -z "$png" ]; then
    png="$out/soak-memory.png"
    [ "$minutes" = 30 ] && png="$root/docs/soak-memory.png"
  fi
  awk -F, -v W=1000 -v H=560 -v warm="$(jq .growth_from_s <<<"$memory_json")" \
      -v hs="$HAMMER_SECONDS" -v conns=$HAMMER_CONNECTIONS -v title="Resident memory over an accelerated trading day: $(jq .feed.sent <<<"$memory_json") ticks, $MEMORY_SUBSCRIPTIONS subscriptions, target $MEMORY_RATE msg/s" '
    NR > 1 { n++; t[n] = $1; a[n] = $2 / 1024; b[n] = $3 / 1024
             if (a[n] > top) top = a[n]; if (b[n] > top) top = b[n] }
    END {
      L = 80; R = W - 30; T = 60; B = H - 70
      tmax = t[n] > 60 ? t[n] : 60; top = top * 1.1 + 1
      step = 10; while (top / step > 8) step *= 2
      print "font-size 13"
      print "fill \"#fff4d6\" stroke none"
      printf "rectangle %.1f,%d %.1f,%d\n", L + (R - L) * warm / tmax, T, L + (R - L) * (warm + hs) / tmax, B
      print "stroke \"#dddddd\" stroke-width 1 fill none"
      for (v = 0; v <= top; v += step) { y = B - (B - T) * v / top; printf "line %d,%.1f %d,%.1f\n", L, y, R, y }
      tstep = 60; while (tmax / tstep > 12) tstep *= 2
      for (s = 0; s <= tmax; s += tstep) { x = L + (R - L) * s / tmax; printf "line %.1f,%d %.1f,%d\n", x, T, x, B }
      print "push graphic-context stroke \"#999999\" stroke-dasharray 5 4"
      x = L + (R - L) * warm / tmax; printf "line %.1f,%d %.1f,%d\n", x, T, x, B
      print "pop graphic-context"
      print "stroke black stroke-width 1.5"
      printf "line %d,%d %d,%d\nline %d,%d %d,%d\n", L, T, L, B, L, B, R, B
      print "stroke none fill black text-anchor end"
      for (v = 0; v <= top; v += step) { y = B - (B - T) * v / top; printf "text %d,%.1f \"%d\"\n", L - 8, y + 4, v }
      print "text-anchor middle"
      for (s = 0; s <= tmax; s += tstep) { x = L + (R - L) * s / tmax; printf "text %.1f,%d \"%d\"\n", x, B + 18, s / 60 }
      printf "text %d,%d \"time (minutes)\"\n", (L + R) / 2, B + 42
      printf "font-size 15 text %d,%d \"%s\"\nfont-size 13\n", W / 2, 30, title
      printf "push graphic-context translate 22,%d rotate -90 text 0,0 \"VmRSS (MiB)\" pop graphic-context\n", (T + B) / 2
      for (k = 0; k < 2; k++) {
        printf "fill none stroke \"%s\" stroke-width 2\npolyline", k ? "#d62728" : "#1f77b4"
        for (i = 1; i <= n; i++) printf " %.1f,%.1f", L + (R - L) * t[i] / tmax, B - (B - T) * (k ? b[i] : a[i]) / top
        print ""
      }
      print "text-anchor start"
      X = R - 430; Y = B - 100
      printf "fill white stroke \"#bbbbbb\" stroke-width 1 rectangle %d,%d %d,%d stroke none\n", X, Y, R - 10, B - 10
      printf "fill \"#1f77b4\" rectangle %d,%d %d,%d fill black text %d,%d \"program (run_kelvaro)\"\n", X + 10, Y + 12, X + 30, Y + 16, X + 38, Y + 19
      printf "fill \"#d62728\" rectangle %d,%d %d,%d fill black text %d,%d \"web process\"\n", X + 10, Y + 32, X + 30, Y + 36, X + 38, Y + 39
      printf "fill \"#fff4d6\" rectangle %d,%d %d,%d fill black text %d,%d \"HTTP hammering (%d connections)\"\n", X + 10, Y + 48, X + 30, Y + 58, X + 38, Y + 59, conns
      printf "fill \"#777777\" text %d,%d \"dashed: end of the warm-up; growth is measured after it\"\n", X + 10, Y + 79
    }' "$phase_dir/samples.csv" >"$phase_dir/plot.mvg"
  convert -size 1000x560 xc:white -font DejaVu-Sans -draw "$(cat "$phase_dir/plot.mvg")" "$png"
  memory_json=$(jq --arg png "$png" '. + {plot: $png}' <<<"$memory_json")
  say "memory plot: $png"
}

# ---- phase: reconnects --------------------------------------------------------------------------
phase_reconnect() {
  local t0 t s
  say "reconnect: ${RECONNECT_SECONDS}s at $RECONNECT_RATE msg/s over $RECONNECT_SUBSCRIPTIONS" \
      "subscriptions, drops every $DROP_EVERY s, refusing with chance $REFUSE_CHANCE"
  start_world reconnect --tick-rate $RECONNECT_RATE --seed 7 --drop-every $DROP_EVERY \
    --refuse-chance $REFUSE_CHANCE
  open_feed $RECONNECT_SUBSCRIPTIONS
  t0=$(date +%s)
  while t=$(( $(date +%s) - t0 )); [ $t -lt "$RECONNECT_SECONDS" ]; do
    kill -0 "$program_pid" 2>/dev/null || { tail -n 30 "$phase_dir/kelvaro.log" >&2; die "the program ended"; }
    sleep $SAMPLE_EVERY
    s=$(stats)
    say "  $(( $(date +%s) - t0 ))s  connections $(jq .realtime.connections_total <<<"$s")" \
        " refused $(jq .realtime.openings_refused <<<"$s")  page $(jq '.page.audit.count // 0' <<<"$s")" \
        " page reconnects $(jq '.page.reconnects // 0' <<<"$s")"
  done
  reconnect_json=$(audit)
  reconnect_json=$(jq --argjson sec "$RECONNECT_SECONDS" --argjson rate "$RECONNECT_RATE" \
    --argjson subs "$RECONNECT_SUBSCRIPTIONS" --arg drop "$DROP_EVERY" --argjson refuse "$REFUSE_CHANCE" \
    '{seconds: $sec, rate: $rate, subscriptions: $subs, drop_every_s: $drop,
      refuse_chance: $refuse} + .' <<<"$reconnect_json")
  stop_world
}

# ---- phase: the session rules ----------------------------------------------------------------------
phase_session() {
  local t0 t s silent_at="" silenced="" half
  half=$((SESSION_SECONDS / 2))
  say "session: ${SESSION_SECONDS}s at $SESSION_RATE msg/s over $SESSION_SUBSCRIPTIONS subscriptions," \
      "heartbeats every ${HEARTBEAT_EVERY}s answered within ${ANSWER_WITHIN}s; silent at ${half}s," \
      "then $SESSION_REFUSALS openings refused"
  start_world session --tick-rate $SESSION_RATE --seed 11 --ping-interval $HEARTBEAT_EVERY \
    --pong-timeout $ANSWER_WITHIN --one-session-per-key on
  # The heartbeats are the program's to answer, whatever the page does.
  drive '{"action":"echo_heartbeats","on":false}' >/dev/null
  open_feed $SESSION_SUBSCRIPTIONS
  t0=$(date +%s)
  while t=$(( $(date +%s) - t0 )); [ $t -lt "$SESSION_SECONDS" ]; do
    kill -0 "$program_pid" 2>/dev/null || { tail -n 30 "$phase_dir/kelvaro.log" >&2; die "the program ended"; }
    # Between connections (a program that is reconnecting) there is nothing to silence yet.
    if [ -z "$silent_at" ] && [ $t -ge $half ]; then
      silenced=$(admin POST /__standin/realtime/silent '{}' | jq -c .silent)
      if [ "$silenced" != "[]" ]; then
        silent_at=$(date +%s)
        admin POST /__standin/realtime/refuse "{\"count\":$SESSION_REFUSALS}" >/dev/null
        say "  ${t}s  connections $silenced silent, the next $SESSION_REFUSALS openings refused"
      fi
    fi
    sleep 1
    [ $(( ($(date +%s) - t0) % SAMPLE_EVERY )) -eq 0 ] || continue
    s=$(stats)
    say "  $(( $(date +%s) - t0 ))s  connections $(jq .realtime.connections_total <<<"$s")" \
        " open $(jq .realtime.open <<<"$s")  refused $(jq .realtime.openings_refused <<<"$s")" \
        " page $(jq '.page.audit.count // 0' <<<"$s")  reasons $(jq -c '.page.reasons // {}' <<<"$s")"
  done
  session_json=$(audit)
  s=$(stats)
  # The connections that the program opened after the silence: when the first came, and whether
  # ticks reached one.
  session_json=$(jq --argjson sec "$SESSION_SECONDS" --argjson rate "$SESSION_RATE" \
    --argjson subs "$SESSION_SUBSCRIPTIONS" --argjson hb "$HEARTBEAT_EVERY" \
    --argjson within "$ANSWER_WITHIN" --argjson refusals "$SESSION_REFUSALS" \
    --argjson silenced "${silenced:-[]}" --argjson silent_at "${silent_at:-0}" --argjson s "$s" '
    ($s.realtime.connections) as $c
    | ($c | map(select(.id > ($silenced | max // 0)))) as $after
    | {seconds: $sec, rate: $rate, subscriptions: $subs, heartbeat_every_s: $hb,
       answer_within_s: $within, refusals_asked: $refusals, silenced: $silenced}
      + .
      + {ends: ($c | map(.end | select(. != "")) | group_by(.) | map({(.[0]): length}) | add // {}),
         heartbeat_drops: ($c | map(select(.end == "pong_timeout")) | length),
         heartbeats_sent: ($c | map(.pings_sent) | add // 0),
         answered_by: {pong_frames: ($c | map(.pong_frames) | add // 0),
                       text_echoes: ($c | map(.text_echoes) | add // 0)},
         client_pings: ($c | map(.client_pings) | add // 0),
         refusals: {in_use: ($c | map(.refusals.in_use) | add // 0),
                    max_subscribe: ($c | map(.refusals.max_subscribe) | add // 0),
                    blocked: ($c | map(.refusals.blocked) | add // 0)},
         replaced_after_s: (if ($after | length) > 0 then ($after[0].opened_at - $silent_at) else null end),
         ticks_after_silence: ($after | map(.data_written) | add // 0),
         page_reasons: ($s.page.reasons // {}),
         page_states: ($s.page.kis_states // [])}' <<<"$session_json")
  stop_world
}

# ---- run, report, judge ---------------------------------------------------------------------------
start_display
memory_json=null
reconnect_json=null
session_json=null
for phase in $phases; do
  case "$phase" in
    memory) phase_memory ;;
    reconnect) phase_reconnect ;;
    session) phase_session ;;
    *) die "unknown phase $phase" ;;
  esac
done

report=$(jq -n --argjson m "$memory_json" --argjson r "$reconnect_json" --argjson ses "$session_json" \
  --argjson min "$minutes" --argjson limit $GROWTH_LIMIT_MB '
  ($r // $ses // $m.feed) as $main
  | {soak_minutes: $min,
     reconnects: (if $r then {program: $r.page_reconnects, standin_connections: $r.connections,
                              standin_drops: $r.drops, openings_refused: $r.openings_refused}
                  else null end),
     sent: $main.sent, received: $main.received, lost: $main.lost,
     duplicated: $main.duplicated, out_of_order: $main.out_of_order,
     rss_growth_mb: ($m.rss_growth_mb // null), memory: $m, reconnect: $r, session: $ses}
  | .failures = [
      ([$m.feed, $r, $ses] | map(select(. != null))[]
       | if .lost != 0 then "lost \(.lost) of \(.sent) messages" else empty end,
         if .duplicated != 0 then "\(.duplicated) duplicated" else empty end,
         if .out_of_order != 0 then "\(.out_of_order) out of order" else empty end,
         if .never_written != 0 then "\(.never_written) numbers the stand-in never wrote" else empty end,
         if .numbering_gaps != 0 then "\(.numbering_gaps) numbers skipped by the stand-in" else empty end,
         if .audit_complete != true then "the page audit is incomplete" else empty end,
         if .sent == 0 then "no ticks" else empty end),
      (if $m then
         ($m.rss_growth_mb | to_entries[]
          | if .value == null or .value >= $limit then "\(.key) grew \(.value) MiB" else empty end),
         (if $m.http.failures != 0 or $m.http.non_2xx != 0 or $m.http.answers == 0
          then "HTTP: \($m.http.failures) failed answers of \($m.http.answers), \($m.http.non_2xx) non-2xx \($m.http.first_failure)"
          else empty end)
       else empty end),
      (if $r then
         (if ($r.connections_without_ticks | length) > 0
          then "ticks did not resume on connections \($r.connections_without_ticks)" else empty end),
         (if $r.page_reconnects < 1 then "no reconnects" else empty end)
       else empty end),
      (if $ses then
         (if $ses.heartbeat_drops != 0
          then "session: \($ses.heartbeat_drops) connections dropped for unanswered heartbeats" else empty end),
         (if $ses.client_pings != 0 then "session: \($ses.client_pings) WebSocket pings sent to KIS" else empty end),
         (if ($ses.silenced | length) == 0 then "session: no connection was open to go silent"
          elif $ses.replaced_after_s == null then "session: the silent connection was never replaced"
          elif $ses.replaced_after_s > 60 then "session: the silent connection was replaced after \($ses.replaced_after_s) s"
          else empty end),
         (if $ses.ticks_after_silence == 0 then "session: no ticks after the silence" else empty end)
       else empty end)]')
echo "$report" | jq . >"$out/report.json"

echo
say "report: $out/report.json"
jq -r '
  "  reconnects:   " + (if .reconnects then "program \(.reconnects.program), stand-in connections \(.reconnects.standin_connections) (drops \(.reconnects.standin_drops), openings refused \(.reconnects.openings_refused))" else "-" end),
  "  messages:     sent \(.sent), received \(.received), lost \(.lost), duplicated \(.duplicated), out of order \(.out_of_order)",
  (if .session then
    "  session:      \(.session.sent) ticks, lost \(.session.lost), duplicated \(.session.duplicated); heartbeats \(.session.heartbeats_sent) answered by \(.session.answered_by.pong_frames) pong frames and \(.session.answered_by.text_echoes) echoes, \(.session.heartbeat_drops) dropped unanswered; silent connection replaced after \(.session.replaced_after_s) s; openings refused \(.session.openings_refused); ends \(.session.ends | tostring); page reasons \(.session.page_reasons | tostring)"
   else empty end),
  (if .memory then
    "  memory:       \(.memory.feed.sent) ticks in \(.memory.seconds) s (\(.memory.rate_sustained) msg/s of \(.memory.rate_target)), lost \(.memory.feed.lost), duplicated \(.memory.feed.duplicated)",
    "  rss growth:   program \(.memory.rss_growth_mb.program) MiB, web \(.memory.rss_growth_mb.web) MiB (after \(.memory.growth_from_s) s; limit < 20)",
    "  http:         \(.memory.http.answers) answers, \(.memory.http.failures) failed, \(.memory.http.requests_per_s) req/s on \(.memory.http.connections) connections; /kis/ping p99 \(.memory.http.ping_p99_ms) ms"
   else empty end),
  (if (.failures | length) == 0 then "  PASS" else "  FAIL: " + (.failures | join("; ")) end)' <<<"$report"
[ "$(jq '.failures | length' <<<"$report")" = 0 ]
