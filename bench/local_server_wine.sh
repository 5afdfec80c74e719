#!/usr/bin/env bash
# GET /kis/ping on keep-alive connections with wrk from Linux, against the local server of the
# Windows build running under Wine and against the same server of the Linux build, in the same
# run: how much the Windows code path (and Wine under it) costs. For information only; Wine is
# not Windows, so the figure says nothing firm about users' PCs.
#   bench/local_server_wine.sh <Linux build folder>
# The Windows program is built in ${KELVARO_WIN_BENCH_BUILD:-build-win-bench} (mingw-w64,
# benchmarks on, nothing else) and runs in that folder's own Wine prefix. Both servers take every
# loopback peer as their user (--any-local-user): Wine's connection table cannot name the owner
# of a Linux process such as wrk, and the lookup happens once a connection anyway.
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
duration=${BENCH_SECONDS:-10}
connections=16
source "$(dirname "$0")/lib/common.sh"

if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! [ -x /usr/lib/wine/wine64 ]; then
  echo "skipped: no mingw-w64 or Wine (scripts/deps-windows.sh installs them)"
  exit 0
fi

win_build=${KELVARO_WIN_BENCH_BUILD:-$repo/build-win-bench}
linux_server=$build/bench/http_ping_server
win_server=$win_build/bench/http_ping_server.exe
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$repo} CCACHE_NOHASHDIR=1
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
[ -x "$linux_server" ] || cmake --build "$build" --target http_ping_server >/dev/null
if [ ! -f "$win_build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$win_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARO_GUI=OFF -DKELVARO_TESTS=OFF -DKELVARO_BENCH=ON \
    -DKELVARO_STANDINS=OFF "${launcher[@]}" >/dev/null
fi
cmake --build "$win_build" --target http_ping_server >/dev/null

export KELVARO_WINEPREFIX=$win_build/wineprefix WINEPREFIX=$win_build/wineprefix
start_server linux "$linux_server" --port 0 --any-local-user
linux_port=$server_port
# Wine's first start in a fresh prefix makes the prefix first (10-20 s); wait for it.
"$repo/scripts/wine-run.sh" wineboot --init >/dev/null 2>&1 || true
start_server windows "$repo/scripts/wine-run.sh" "$win_server" --port 0 --any-local-user
# start_server waits 5 s; a Wine program may take longer on a busy machine.
win_port=$(tr -d '\r' <<<"$server_port")
for _ in $(seq 300); do
  [ -n "$win_port" ] && break
  sleep 0.1
  win_port=$(head -n1 "$work/windows.port" | tr -d '\r')
done
[ -n "$win_port" ] || { echo "the Windows server printed no port:"; cat "$work/windows.log"; exit 1; }
wait_port "$linux_port"; wait_port "$win_port"
sleep 1

run_wrk linux "http://127.0.0.1:$linux_port/kis/ping" --latency
run_wrk windows "http://127.0.0.1:$win_port/kis/ping" --latency

echo "GET /kis/ping, keep-alive, $connections connections, ${duration}s each (wrk -t2)"
compare_rates 18 "Windows (Wine)" windows "Linux" linux "information only" ping_wine_rps
for run in linux windows; do
  [ -n "$(non2xx "$run")" ] && echo "  WARNING: non-2xx answers from $run: $(non2xx "$run")"
done
# The Wine server and its wineserver end with the prefix's processes.
/usr/lib/wine/wineserver -k 2>/dev/null || true
