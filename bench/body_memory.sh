#!/usr/bin/env bash
# Peak memory of the headless local server while BODIES (8) clients post the largest body
# (8 MiB, a JSON array of zeros) to /kis/send at once, with no relay connected: the growth of
# the process's peak resident set (VmHWM) over its idle peak, beside the bodies' own size.
set -euo pipefail
build=${1:?build folder}
server="$build/bench/http_ping_server"
bodies=${BODIES:-8}
body_bytes=$((8 * 1024 * 1024))
source "$(dirname "$0")/lib/common.sh"

# "[ 0,0,...,0]": exactly body_bytes bytes.
# (yes ends on SIGPIPE once head has enough, which pipefail would count as a failure.)
{ printf '[ '; (set +o pipefail; yes 0 | head -n $(((body_bytes - 3) / 2 + 1)) | paste -sd, - | tr -d '\n'); printf ']'; } \
  > "$work/body.json"
[ "$(stat -c %s "$work/body.json")" -eq "$body_bytes" ] || { echo "body is not $body_bytes bytes" >&2; exit 1; }

start_server server "$server" --port 0
port=$server_port
wait_port "$port" || true
sleep 0.5
hwm() { awk '/VmHWM/ {print $2}' "/proc/$server_pid/status"; }
idle_kib=$(hwm)

for i in $(seq "$bodies"); do
  curl -s -o /dev/null -w '%{http_code}\n' --max-time 120 -H 'Content-Type: application/json' \
    --data-binary @"$work/body.json" "http://127.0.0.1:$port/kis/send" > "$work/answer.$i" &
done
wait_clients() { for p in $(jobs -p); do [ "$p" = "$server_pid" ] || wait "$p" || true; done; }
wait_clients
peak_kib=$(hwm)

answers=$(cat "$work"/answer.* | sort | uniq -c | awk '{printf "%s%s x %s", (NR > 1 ? ", " : ""), $1, $2}')
echo "POST /kis/send, $bodies concurrent bodies of 8 MiB (JSON array of zeros), no relay"
echo "  answers: $answers"
record_figure body_peak_growth_mib "$(awk -v i="$idle_kib" -v p="$peak_kib" 'BEGIN { print (p - i) / 1024 }')" MiB \
  "$(awk -v n="$bodies" -v b="$body_bytes" 'BEGIN { print n * b / 1048576 }')" "value < 400"
awk -v i="$idle_kib" -v p="$peak_kib" -v n="$bodies" -v b="$body_bytes" 'BEGIN {
  printf "  peak resident memory growth: %.0f MiB (idle peak %.1f MiB; the bodies themselves: %.0f MiB; target < 400 MiB)\n",
         (p - i) / 1024, i / 1024, n * b / 1048576 }'
