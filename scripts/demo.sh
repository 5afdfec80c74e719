#!/usr/bin/env bash
# `make demo`: the program against local stand-ins of the web application and both KIS services.
#
#   bash scripts/demo.sh [BUILD_DIR]        (default: build)
#
# With a display the window opens for you to use; close it (or press Ctrl-C) to end the demo.
# Without one the demo runs under Xvfb, clicks through the whole road by itself (ticket, issue,
# connect, subscribe), saves a screenshot of the window to BUILD_DIR/demo.png and prints a
# summary. DEMO_HEADLESS=1 forces the headless run; DEMO_AUTOPLAY=1 also clicks through with a
# display. Everything the demo starts is stopped when it ends.
#
# The program runs unchanged: it reaches the approval stand-in under the real approval host name
# through scripts/standin-env.sh (a private mount namespace with its own hosts file and CA
# bundle), and it keeps its app data in BUILD_DIR/demo/home, away from your real cache.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
[[ "$build" = /* ]] || build="$root/$build"

APPROVAL_PORT=9443            # fixed in the program, like the real service
DEFAULT_LOCAL_PORT=17890
WAIT_TICKS=150                # headless: ticks on the page before the screenshot
WAIT_SECONDS=90

say() { echo "demo: $*"; }
die() { echo "demo: $*" >&2; exit 1; }

headless=0
if [ "${DEMO_HEADLESS:-}" = 1 ] || { [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; }; then
  headless=1
fi
autoplay=$headless
[ "${DEMO_AUTOPLAY:-}" = 1 ] && autoplay=1

# ---- build what is missing ------------------------------------------------------------------
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
if grep -q '^KELVARO_GUI:BOOL=OFF' "$build/CMakeCache.txt"; then
  die "$build is configured without the window (KELVARO_GUI=OFF); use another build folder"
fi
cmake --build "$build" --target run_kelvaro kelvaro_standins
program="$build/run_kelvaro"
standins="$build/tools/standins/kelvaro_standins"
[ -x "$program" ] || die "no $program (is KELVARO_GUI off in $build?)"

demo="$build/demo"
state="$demo/state"   # CA, certificates, demo credentials, issued keys: kept between runs
home="$demo/home"     # the program's HOME and APPDATA: its cache and web profile
mkdir -p "$state" "$home"
rm -f "$demo"/*.log

# ---- everything started below is stopped on the way out ---------------------------------------
pids=()
stop_all() {
  local idx pid
  # Last started first: the program goes before the stand-ins it talks to. Whatever a process
  # left behind in its group (the web view's processes) goes with it.
  for ((idx = ${#pids[@]} - 1; idx >= 0; idx--)); do
    pid=${pids[idx]}
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
  pids=()
}
trap stop_all EXIT
trap 'echo; say "stopping"; exit 130' INT TERM HUP

# Starts a command in a process group of its own, so that it and its children stop together.
start() { setsid "$@" & pids+=("$!"); }

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

admin_get() {
  local reply
  exec 3<>"/dev/tcp/127.0.0.1/$admin_port" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$1" >&3
  reply=$(cat <&3)
  exec 3>&-
  printf '%s\n' "${reply#*$'\r\n\r\n'}"
}

value() { sed -n "s/^$1=//p" <<<"$2"; }

# ---- the stand-ins ------------------------------------------------------------------------------
port_busy $APPROVAL_PORT && die "port $APPROVAL_PORT is in use; the approval stand-in needs it (another demo running?)"
rm -f "$state/ports.json"
start "$standins" --state "$state" --approval-port $APPROVAL_PORT 2>"$demo/standins.log" >/dev/null
for _ in $(seq 100); do
  [ -s "$state/ports.json" ] && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$demo/standins.log" >&2; die "the stand-ins did not start"; }
  sleep 0.1
done
ports=$(cat "$state/ports.json")
json_port() { sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p" <<<"$ports"; }
web_port=$(json_port web)
realtime_port=$(json_port realtime)
admin_port=$(json_port admin)
if [ -z "$web_port" ] || [ -z "$admin_port" ]; then die "the stand-ins wrote no ports"; fi

local_port=${VUMO_HANTU_PORT:-$DEFAULT_LOCAL_PORT}
while port_busy "$local_port"; do local_port=$((local_port + 1)); done

url="https://127.0.0.1:$web_port/index_main_v4.php"
[ $autoplay = 1 ] && url="$url?autoplay=1"

say "web application  https://127.0.0.1:$web_port/index_main_v4.php"
say "KIS approval     https://openapi.koreainvestment.com:$APPROVAL_PORT/oauth2/Approval (127.0.0.1, stand-in CA)"
say "KIS real-time    ws://127.0.0.1:$realtime_port"
say "local server     http://127.0.0.1:$local_port"

# ---- a display --------------------------------------------------------------------------------
display=${DISPLAY:-}
if [ $headless = 1 ]; then
  rm -f "$demo/xvfb.display"
  start Xvfb -displayfd 5 -screen 0 1400x900x24 -nolisten tcp 5>"$demo/xvfb.display" 2>"$demo/xvfb.log"
  for _ in $(seq 100); do [ -s "$demo/xvfb.display" ] && break; sleep 0.1; done
  [ -s "$demo/xvfb.display" ] || die "Xvfb did not start: $(cat "$demo/xvfb.log")"
  display=":$(tr -d '[:space:]' <"$demo/xvfb.display")"
fi

# ---- the program ------------------------------------------------------------------------------
# No session bus: the cache key goes to a key file in the demo folder, not your keyring.
extra_env=()
# Under Xvfb, GPU compositing can leave the web view blank.
[ $headless = 1 ] && extra_env+=(WEBKIT_DISABLE_COMPOSITING_MODE=1)
start env -u DBUS_SESSION_BUS_ADDRESS "${extra_env[@]}" \
  DISPLAY="$display" HOME="$home" APPDATA="$home/AppData/Roaming" \
  XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
  NO_AT_BRIDGE=1 \
  VUMO_V4_URL="$url" VUMO_KIS_WS_URL="ws://127.0.0.1:$realtime_port" VUMO_HANTU_PORT="$local_port" \
  bash "$root/scripts/standin-env.sh" --ca "$state/ca.crt" --dir "$demo/ns" -- \
  "$program" 2>"$demo/kelvaro.log"
program_pid=${pids[-1]}

summary() {
  local s requests
  s=$(admin_get /__standin/summary) || return 0
  requests=$(value approval_requests "$s")
  if [ "$(value page_key_issued "$s")" = 1 ]; then
    if [ "$(value page_key_cached "$s")" = 1 ]; then
      say "approval key: issued from the program's cache (the approval stand-in was asked $requests time(s) in this run)"
    else
      say "approval key: freshly issued by the approval stand-in ($requests request(s) in this run)"
    fi
  else
    say "approval key: not issued${s:+ $(value page_last_error "$s")}"
  fi
  say "messages received by the page: $(value page_messages "$s") ($(value page_ticks "$s") ticks for $(value page_symbols "$s") symbols, $(value page_pings "$s") PINGPONG), about $(value page_rate "$s") msg/s"
}

if [ $headless = 0 ]; then
  say "the window is open: 승인키 발급, then 연결, then subscribe a symbol (e.g. 005930)"
  say "close the window or press Ctrl-C to end; program log: $demo/kelvaro.log"
  tail -n +1 -f --pid="$program_pid" "$demo/kelvaro.log" &
  wait "$program_pid" || true
  summary
  exit 0
fi

# ---- headless: wait for live ticks, then take the picture -------------------------------------
say "headless: running under Xvfb $display and clicking through the road"
ok=0
for _ in $(seq $((WAIT_SECONDS * 2))); do
  kill -0 "$program_pid" 2>/dev/null || { tail -n 30 "$demo/kelvaro.log" >&2; die "the program ended early"; }
  s=$(admin_get /__standin/summary || true)
  if [ "$(value page_ticks "$s")" -ge $WAIT_TICKS ] 2>/dev/null &&
     [ "$(value page_symbols "$s")" -ge 5 ] 2>/dev/null; then
    ok=1
    break
  fi
  if [ -n "$(value page_last_error "$s")" ] && [ "$(value page_key_issued "$s")" != 1 ]; then
    break
  fi
  sleep 0.5
done
sleep 1  # let the last frame paint
shot="$build/demo.png"
import -display "$display" -window root "$shot"
say "screenshot: $shot"
summary
say "program log: $demo/kelvaro.log"
if [ $ok != 1 ]; then
  tail -n 20 "$demo/kelvaro.log" >&2
  die "no live ticks on the page within $WAIT_SECONDS s"
fi
