# What the bench scripts share, sourced by them (run-bench.sh runs bench/*.sh only, not this):
# a scratch folder removed on exit with every process started through start_server, a server
# started in the background whose first line of output is its port, and wrk runs with the
# figures read back from wrk's report.
#
# The sourcing script sets `build` first and may set `connections` and `duration` for run_wrk.

work=$(mktemp -d)
pids=()
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap bench_cleanup EXIT

# Runs `command...` in the background, its output in $work/NAME.port and its errors in
# $work/NAME.log, and waits (5 s at most) for the port on the first line. Sets server_pid and
# server_port (empty when none came).
start_server() {
  local name=$1; shift
  "$@" > "$work/$name.port" 2> "$work/$name.log" &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 100); do [ -s "$work/$name.port" ] && break; sleep 0.05; done
  server_port=$(head -n1 "$work/$name.port")
}

# Waits (5 s at most) until something accepts connections on 127.0.0.1:PORT.
wait_port() {
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

# run_wrk NAME URL [wrk options...]: $connections keep-alive connections for $duration seconds
# on two threads; the report goes to $work/NAME.wrk for the readers below.
run_wrk() {
  local name=$1 url=$2; shift 2
  wrk -t2 -c"$connections" -d"${duration}s" "$@" "$url" > "$work/$name.wrk"
}
rps() { awk '/Requests\/sec/ {print $2}' "$work/$1.wrk"; }
p99() { awk '$1=="99%" {print $2}' "$work/$1.wrk"; }
# The same in milliseconds, a plain number (wrk writes "850.00us", "1.23ms" or "2.01s").
p99_ms() {
  p99 "$1" | awk '{ v = $1 + 0; if ($1 ~ /us$/) v /= 1000; else if ($1 ~ /[^m]s$/) v *= 1000; print v }'
}
total() { awk '/requests in/ {print $1}' "$work/$1.wrk"; }
non2xx() { awk '/Non-2xx/ {print $4}' "$work/$1.wrk"; }

# record_figure NAME VALUE UNIT BASELINE BAR [RATIO [SPREAD]]: one figure for
# $build/bench/summary.json, where scripts/run-bench.sh gathers every figure of the run. RATIO
# defaults to VALUE / BASELINE; a figure measured in several rounds gives the median of the
# rounds' ratios instead, and SPREAD (a JSON object, {"min", "max", "rounds"} of those ratios)
# says how far the rounds lay apart. BAR says what the ratio or the value must meet, e.g.
# "ratio <= 1.5". VALUE and BASELINE are numbers.
record_figure() {
  [ -n "${KELVARO_BENCH_FIGURES:-}" ] || return 0
  jq -nc --arg name "$1" --argjson value "$2" --arg unit "$3" --argjson baseline "$4" --arg bar "$5" \
    --arg ratio "${6:-}" --arg spread "${7:-}" \
    '{name: $name, value: $value, unit: $unit, baseline: $baseline,
      ratio: (if $ratio != "" then ($ratio | tonumber)
              elif $baseline == 0 then null else $value / $baseline end), bar: $bar}
     + (if $spread != "" then {spread: ($spread | fromjson)} else {} end)' \
    >> "$KELVARO_BENCH_FIGURES"
}

# compare_rates WIDTH LABEL RUN BASE_LABEL BASE_RUN TARGET: the req/s and p99 of wrk run RUN
# above those of the baseline run BASE_RUN, then their ratio beside its target; labels are
# padded to WIDTH characters. With NAME as a seventh argument, the rate is also recorded as figure NAME (req/s, the baseline
# run's rate beside it, bar "ratio >= TARGET", or TARGET itself when it is not a number).
compare_rates() {
  local width=$1 label=$2 run=$3 base_label=$4 base=$5 target=$6 name=${7:-}
  local run_rps base_rps
  run_rps=$(rps "$run"); base_rps=$(rps "$base")
  if [ -n "$name" ]; then
    case "$target" in
      [0-9]*) record_figure "$name" "$run_rps" req/s "$base_rps" "ratio >= $target" ;;
      *) record_figure "$name" "$run_rps" req/s "$base_rps" "$target" ;;
    esac
  fi
  printf "  %-${width}s%10.0f req/s   p99 %s\n" "$label" "$run_rps" "$(p99 "$run")"
  printf "  %-${width}s%10.0f req/s   p99 %s   (baseline)\n" "$base_label" "$base_rps" "$(p99 "$base")"
  [ -z "$name" ] || record_figure "${name%_rps}_p99_ms" "$(p99_ms "$run")" ms "$(p99_ms "$base")" \
    "information: p99 beside the baseline's"
  case "$target" in [0-9]*) target=">= $target" ;; esac
  awk -v a="$run_rps" -v b="$base_rps" -v w="$width" -v t="$target" \
    'BEGIN { printf "  %-" w "s%10.2f  (target %s)\n", "ratio", a / b, t }'
}
