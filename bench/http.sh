#!/usr/bin/env bash
# GET /kis/ping on keep-alive connections with wrk, against the program as a user starts it
# (run_kelvaro under its own Xvfb, its page not loaded) and against nginx serving the same body
# with as many headers, in alternating rounds of the same run; the same against the server
# alone (http_ping_server, for telling the server's own cost from what the program adds around
# it); plus the server's idle memory and its start-up time.
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
if [ -z "${DISPLAY:-}" ]; then
  exec env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
    xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" bash "$0" "$build"
fi
server="$build/bench/http_ping_server"
program="$build/run_kelvaro"
duration=${BENCH_SECONDS:-10}
# Rounds of the program against nginx, each side BENCH_PING_SECONDS long; the ratio is the
# median of the rounds' ratios, beside its spread.
rounds=${BENCH_PING_ROUNDS:-5}
round_seconds=${BENCH_PING_SECONDS:-5}
connections=16
source "$(dirname "$0")/lib/common.sh"

# A port nobody listens on (nginx needs one up front).
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo $p; return; }
  done
}

start_server ours "$server" --port 0
ours_pid=$server_pid
ours_port=$server_port

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      default_type "application/json; charset=utf-8";
      add_header Access-Control-Allow-Origin "*" always;
      add_header Access-Control-Allow-Methods "GET, POST, OPTIONS" always;
      add_header Access-Control-Allow-Headers "Content-Type, X-Requested-With" always;
      add_header Access-Control-Max-Age "600" always;
      add_header Cache-Control "no-store" always;
      return 200 '{"ok": true, "desktop": true}';
    }
  }
}
CONF
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)

wait_port "$ours_port"; wait_port "$nginx_port"
sleep 1
idle_kib=$(awk '/VmRSS/ {print $2}' /proc/$ours_pid/status)
anon_kib=$(awk '/RssAnon/ {print $2}' /proc/$ours_pid/status)

# ---- the program as a user starts it -------------------------------------------------------
# Its own home, app data and port; its page points at a port nobody listens on, so no page
# loads and the window costs only what an idle one does.
home=$work/home
mkdir -p "$home"
program_port=$(free_port)
setsid env HOME="$home" APPDATA="$home/AppData" XDG_DATA_HOME="$home/data" \
  XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" VUMO_HANTU_NO_DIALOGS=1 \
  VUMO_HANTU_PORT="$program_port" VUMO_V4_URL="http://127.0.0.1:$(free_port)/" \
  WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 "$program" > "$work/program.log" 2>&1 &
program_pid=$!
pids+=("$program_pid")
stop_program() { kill -TERM -- "-$program_pid" 2>/dev/null || true; }
trap 'stop_program; bench_cleanup' EXIT
wait_port "$program_port" || { cat "$work/program.log" >&2; echo "run_kelvaro did not listen" >&2; exit 1; }
sleep 2  # the window and its engine settle

echo "GET /kis/ping, keep-alive, $connections connections (wrk -t2)"
echo "  run_kelvaro against nginx, $rounds alternating rounds of ${round_seconds}s each"
ratios=()
program_rates=()
nginx_rates=()
saved_duration=$duration
duration=$round_seconds
for r in $(seq "$rounds"); do
  # Alternating order, so that a machine that drifts during the run favours neither side.
  if ((r % 2)); then order="program nginx"; else order="nginx program"; fi
  for side in $order; do
    if [ "$side" = program ]; then
      run_wrk "program-$r" "http://127.0.0.1:$program_port/kis/ping" --latency
    else
      run_wrk "nginx-$r" "http://127.0.0.1:$nginx_port/kis/ping" --latency
    fi
  done
  a=$(rps "program-$r"); b=$(rps "nginx-$r")
  program_rates+=("$a"); nginx_rates+=("$b")
  ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / b }')")
  printf "  round %d: run_kelvaro %8.0f req/s  nginx %8.0f req/s  ratio %.2f\n" "$r" "$a" "$b" "${ratios[-1]}"
  [ -z "$(non2xx "program-$r")" ] || echo "  WARNING: non-2xx answers from run_kelvaro: $(non2xx "program-$r")"
done
duration=$saved_duration
kill -0 "$program_pid" 2>/dev/null || { cat "$work/program.log" >&2; echo "run_kelvaro ended" >&2; exit 1; }
stop_program
median_of() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio=$(median_of "${ratios[@]}")
program_rps=$(median_of "${program_rates[@]}")
nginx_rps=$(median_of "${nginx_rates[@]}")
low=$(printf '%s\n' "${ratios[@]}" | sort -g | head -n1)
high=$(printf '%s\n' "${ratios[@]}" | sort -g | tail -n1)
printf "  median: run_kelvaro %.0f req/s, nginx %.0f req/s, ratio %.2f (spread %.2f to %.2f; target >= 0.90)\n" \
  "$program_rps" "$nginx_rps" "$ratio" "$low" "$high"
record_figure ping_rps "$program_rps" req/s "$nginx_rps" "ratio >= 0.9" "$ratio" \
  "$(jq -nc --argjson min "$low" --argjson max "$high" --argjson n "$rounds" '{min: $min, max: $max, rounds: $n}')"

# ---- the server alone --------------------------------------------------------------------------
run_wrk ours "http://127.0.0.1:$ours_port/kis/ping" --latency
run_wrk nginx "http://127.0.0.1:$nginx_port/kis/ping" --latency
echo "  the server alone (http_ping_server) against nginx, ${duration}s each"
compare_rates 9 server ours nginx nginx "information: the server without the program around it" ping_server_only_rps
[ -n "$(non2xx ours)" ] && echo "  WARNING: non-2xx answers from the server: $(non2xx ours)"
awk -v k="$idle_kib" -v a="$anon_kib" 'BEGIN { printf "  idle resident memory of the headless server: %.1f MiB (target < 10 MiB), of which %.1f MiB private (the rest: pages of shared libraries)\n", k / 1024, a / 1024 }'
# No baseline process for these: the target itself stands in as the baseline.
record_figure rss_server_idle_mib "$(awk -v k="$idle_kib" 'BEGIN { print k / 1024 }')" MiB 10 "value < 10"
record_figure rss_server_private_mib "$(awk -v a="$anon_kib" 'BEGIN { print a / 1024 }')" MiB 10 \
  "information: the private part of rss_server_idle_mib"

# Start-up: exec until the server has bound and logged "local HTTP" (then it exits at once).
hyperfine --style basic --warmup 3 --runs 20 --export-json "$work/start.json" \
  "$server --port 0 --exit-after-start" > /dev/null 2>&1
mean_ms=$(awk -F: '/"mean"/ {gsub(/[ ,]/,"",$2); print $2*1000; exit}' "$work/start.json")
hyperfine --style basic --warmup 3 --runs 20 --export-json "$work/true.json" "/bin/true" > /dev/null 2>&1
true_ms=$(awk -F: '/"mean"/ {gsub(/[ ,]/,"",$2); print $2*1000; exit}' "$work/true.json")
record_figure startup_server_ms "$mean_ms" ms "$true_ms" "value < 50"
printf '  exec to "local HTTP" line: %.1f ms (baseline: exec of /bin/true %.1f ms; target < 50 ms)\n' "$mean_ms" "$true_ms"
