#!/usr/bin/env bash
# GET /kis/ping on keep-alive connections with wrk, against our server and against nginx serving
# the same body with as many headers, in the same run; plus the server's idle memory and its
# start-up time.
set -euo pipefail
build=${1:?build folder}
server="$build/bench/http_ping_server"
duration=${BENCH_SECONDS:-10}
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

run_wrk ours "http://127.0.0.1:$ours_port/kis/ping" --latency
run_wrk nginx "http://127.0.0.1:$nginx_port/kis/ping" --latency

echo "GET /kis/ping, keep-alive, $connections connections, ${duration}s each (wrk -t2)"
compare_rates 9 kelvaro ours nginx nginx 0.80 ping_rps
[ -n "$(non2xx ours)" ] && echo "  WARNING: non-2xx answers from kelvaro: $(non2xx ours)"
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
