#!/usr/bin/env bash
# Runs one Windows test program under Wine against the HTTPS stand-ins (https_standin.py), in a
# private namespace (scripts/standin-env.sh --net: loopback only) whose system CA bundle also
# trusts a throw-away CA made for this run, so that WinHTTP's own certificate checks accept the
# "https" stand-in exactly as a real server with a public certificate.
#
#   with_https_standin.sh WORKDIR PREFIX PROGRAM.exe [args...]
#
# WORKDIR is emptied and holds the certificates and the servers' ports; PREFIX is the Wine
# prefix, one of these tests' own, made on first use. Wine reads the host's CA bundle afresh in
# every process and keeps nothing of it in the prefix; the prefix is separate because Wine's
# server opens the program's sockets, in the network namespace the server itself started in.
# The program finds the servers through KELVARO_STANDIN_PORTS ("name=port,...") and the folder
# of the CA files through KELVARO_STANDIN_DIR (a Windows path).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$(dirname "$here")")

if [ "${1:-}" = "--inner" ]; then
  shift
  work=$1 prefix=$2
  shift 2
  python3 "$here/https_standin.py" serve "$work" &
  server=$!
  trap 'kill "$server" 2>/dev/null || true' EXIT
  for _ in $(seq 200); do
    [ -f "$work/ports" ] && break
    kill -0 "$server" 2>/dev/null || { echo "with_https_standin: the stand-ins did not start" >&2; exit 1; }
    sleep 0.05
  done
  [ -f "$work/ports" ] || { echo "with_https_standin: no ports after 10 s" >&2; exit 1; }
  KELVARO_STANDIN_PORTS=$(paste -sd, "$work/ports")
  # Wine shows the Linux root as drive Z:.
  KELVARO_STANDIN_DIR="Z:$work"
  export KELVARO_STANDIN_PORTS KELVARO_STANDIN_DIR
  # The namespace has no X server; these programs need none.
  unset DISPLAY
  # Wine's server opens the program's sockets in its own network namespace: one left over from
  # an earlier run (another namespace) would take this run's connections elsewhere.
  export WINEPREFIX=$prefix
  wineserver=/usr/lib/wine/wineserver
  [ -x "$wineserver" ] || wineserver=$(command -v wineserver)
  "$wineserver" -k 2>/dev/null || true
  rc=0
  KELVARO_WINEPREFIX=$prefix bash "$repo/scripts/wine-run.sh" "$@" || rc=$?
  "$wineserver" -k 2>/dev/null || true
  exit "$rc"
fi

work=${1:?work folder} prefix=$(realpath -m "${2:?wine prefix}")
shift 2
[ $# -gt 0 ] || { echo "usage: $0 WORKDIR PREFIX PROGRAM.exe [args...]" >&2; exit 2; }
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
python3 "$here/https_standin.py" certs "$work"
exec bash "$repo/scripts/standin-env.sh" --ca "$work/trusted-ca.pem" --dir "$work/namespace" --net \
  -- bash "$here/with_https_standin.sh" --inner "$work" "$prefix" "$@"
