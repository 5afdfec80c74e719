#!/usr/bin/env bash
# GET /kis/status with a valid cached key (every call reads and unprotects the cache file)
# beside GET /kis/ping, on the same server in the same run, with wrk on keep-alive connections.
set -euo pipefail
build=${1:?build folder}
server="$build/bench/status_server"
duration=${BENCH_SECONDS:-10}
connections=16
source "$(dirname "$0")/lib/common.sh"

# The protection key goes to a throw-away key file, never to the user's keyring.
mkdir -p "$work/xdg" "$work/appdata"
start_server server env -u DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME="$work/xdg" \
  "$server" --port 0 --appdata "$work/appdata"
port=$server_port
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

run_wrk ping "http://127.0.0.1:$port/kis/ping" --latency
run_wrk status "http://127.0.0.1:$port/kis/status" --latency

echo "GET /kis/status (cache file read and unprotected per call) vs GET /kis/ping, keep-alive, $connections connections, ${duration}s each (wrk -t2)"
compare_rates 12 /kis/status status /kis/ping ping 0.50 status_rps
for r in ping status; do
  [ -n "$(non2xx $r)" ] && echo "  WARNING: non-2xx answers on $r: $(non2xx $r)"
done
exit 0
