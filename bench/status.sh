#!/usr/bin/env bash
# GET /kis/status with a valid cached key (every call reads and unprotects the cache file)
# beside GET /kis/ping, on the same server in the same run, with wrk on keep-alive connections.
set -euo pipefail
build=${1:?build folder}
server="$build/bench/status_server"
duration=${BENCH_SECONDS:-10}
connections=16
work=$(mktemp -d)
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# The protection key goes to a throw-away key file, never to the user's keyring.
mkdir -p "$work/xdg" "$work/appdata"
env -u DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME="$work/xdg" \
  "$server" --port 0 --appdata "$work/appdata" > "$work/port" 2> "$work/server.log" &
pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -n1 "$work/port")
[ -n "$port" ] || { echo "status_server did not start:"; cat "$work/server.log"; exit 1; }

# The status route must really answer from the cache, or the figure means nothing.
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /kis/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
answer=$(cat <&3)
exec 3<&-
case "$answer" in
  *'"cached": true'*) ;;
  *) echo "GET /kis/status does not report the cached key: $answer"; exit 1 ;;
esac

run_wrk() { wrk -t2 -c$connections -d${duration}s --latency "http://127.0.0.1:$port$1" > "$work/$2.wrk"; }
run_wrk /kis/ping ping
run_wrk /kis/status status
rps() { awk '/Requests\/sec/ {print $2}' "$work/$1.wrk"; }
p99() { awk '$1=="99%" {print $2}' "$work/$1.wrk"; }
non2xx() { awk '/Non-2xx/ {print $4}' "$work/$1.wrk"; }

ping_rps=$(rps ping); status_rps=$(rps status)
echo "GET /kis/status (cache file read and unprotected per call) vs GET /kis/ping, keep-alive, $connections connections, ${duration}s each (wrk -t2)"
printf '  /kis/status %10.0f req/s   p99 %s\n' "$status_rps" "$(p99 status)"
printf '  /kis/ping   %10.0f req/s   p99 %s   (baseline)\n' "$ping_rps" "$(p99 ping)"
awk -v a="$status_rps" -v b="$ping_rps" 'BEGIN { printf "  ratio       %10.2f  (target >= 0.50)\n", a / b }'
for r in ping status; do
  [ -n "$(non2xx $r)" ] && echo "  WARNING: non-2xx answers on $r: $(non2xx $r)"
done
exit 0
