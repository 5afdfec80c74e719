#!/usr/bin/env bash
# The relay: messages from a local WebSocket server through KisWsClient beside a plain Beast
# client (ceiling); POST /kis/send on keep-alive connections end to end until the WebSocket
# server has every message, beside the same route with no relay (HTTP-only ceiling); the peak
# memory while one 8 MiB message passes.
set -euo pipefail
build=${1:?build folder}
duration=${BENCH_SECONDS:-5}
connections=8
source "$(dirname "$0")/lib/common.sh"

"$build/bench/relay_stream" --stream
echo
"$build/bench/relay_stream" --memory
echo

# A subscription message as the page sends it, in a payload envelope.
cat > "$work/send.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"payload":{"header":{"approval_key":"0123456789abcdef","custtype":"P","tr_type":"1","content-type":"utf-8"},"body":{"input":{"tr_id":"H0STCNT0","tr_key":"005930"}}}}'
LUA

# Starts relay_send_server with its arguments on fifos; sets srv_in (fd) and srv_port.
start_send_server() {
  local name=$1; shift
  mkfifo "$work/$name.in"
  "$build/bench/relay_send_server" "$@" < "$work/$name.in" > "$work/$name.out" 2> "$work/$name.err" &
  pids+=($!)
  exec {srv_in}> "$work/$name.in"
  for _ in $(seq 300); do [ -s "$work/$name.out" ] && break; sleep 0.05; done
  srv_port=$(head -n1 "$work/$name.out")
}

start_send_server relay
run_wrk relay "http://127.0.0.1:$srv_port/kis/send" -s "$work/send.lua"
echo report >&$srv_in
for _ in $(seq 200); do [ "$(wc -l < "$work/relay.out")" -ge 2 ] && break; sleep 0.05; done
read -r got seconds < <(sed -n 2p "$work/relay.out")
exec {srv_in}>&-

start_send_server bare --no-relay
run_wrk bare "http://127.0.0.1:$srv_port/kis/send" -s "$work/send.lua"
exec {srv_in}>&-

sent=$(total relay)
record_figure send_rps "$(rps relay)" req/s "$(rps bare)" "information: answered through the relay vs the route alone"
record_figure send_rate "$(awk -v n="$got" -v s="$seconds" 'BEGIN { print n / s }')" msg/s 20000 "value > 20000"
echo "POST /kis/send, keep-alive, $connections connections, ${duration}s (wrk -t2), ~170-byte envelope"
printf '  through the relay     %10.0f req/s answered\n' "$(rps relay)"
awk -v n="$got" -v s="$seconds" 'BEGIN { printf "  end to end            %10.0f msg/s  (first to last message at the server; target > 20000)\n", n / s }'
printf '  route without relay   %10.0f req/s  (HTTP-only ceiling)\n' "$(rps bare)"
awk -v a="$(rps relay)" -v b="$(rps bare)" 'BEGIN { printf "  ratio                 %10.2f\n", a / b }'
echo "  messages: $sent answered, $got received by the WebSocket server"
[ -n "$(non2xx relay)" ] && echo "  WARNING: non-2xx answers through the relay: $(non2xx relay)"
[ "$sent" -le "$got" ] || { echo "  WARNING: the WebSocket server is missing messages"; exit 1; }
exit 0
