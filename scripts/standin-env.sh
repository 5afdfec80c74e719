#!/usr/bin/env bash
# Runs a command in a private mount namespace in which the KIS approval host name resolves to
# 127.0.0.1 and the system CA bundle also trusts the stand-ins' throw-away CA, so that the
# unchanged program reaches the approval stand-in under the real host name. libcurl ignores
# SSL_CERT_FILE and CURL_CA_BUNDLE and the web view's GnuTLS reads the same bundle, so the file
# itself is replaced, for this namespace only. Nothing outside the namespace changes.
#
#   standin-env.sh --ca CA.crt --dir WORKDIR [--net] -- command [args...]
#
# --net also gives the command a private network namespace with only a loopback interface, so
# that fixed ports (9443 of the approval service) cannot collide with anything else running.
# The command replaces this script (same process id), so signalling that id reaches it.
set -euo pipefail

APPROVAL_HOST=openapi.koreainvestment.com
SYSTEM_BUNDLE=/etc/ssl/certs/ca-certificates.crt
SYSTEM_HOSTS=/etc/hosts

usage() {
  echo "usage: $0 --ca CA.crt --dir WORKDIR [--net] -- command [args...]" >&2
  exit 2
}

# Inside the namespace: put the files in place, then become the command.
if [ "${1:-}" = "--inner" ]; then
  dir=$2 net=$3
  shift 3
  mount --bind "$dir/hosts" "$SYSTEM_HOSTS"
  mount --bind "$dir/ca-certificates.crt" "$SYSTEM_BUNDLE"
  if [ "$net" = 1 ]; then
    ip link set lo up
  fi
  exec "$@"
fi

ca="" dir="" net=0
while [ $# -gt 0 ]; do
  case "$1" in
    --ca) ca=${2:?}; shift 2 ;;
    --dir) dir=${2:?}; shift 2 ;;
    --net) net=1; shift ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
if [ -z "$ca" ] || [ -z "$dir" ] || [ $# -eq 0 ]; then usage; fi
[ -r "$ca" ] || { echo "standin-env: no CA certificate at $ca" >&2; exit 1; }
[ -r "$SYSTEM_BUNDLE" ] || { echo "standin-env: no system CA bundle at $SYSTEM_BUNDLE" >&2; exit 1; }

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
{
  cat "$SYSTEM_HOSTS"
  echo
  echo "# kelvaro stand-ins: the KIS approval service answers on this machine"
  echo "127.0.0.1 $APPROVAL_HOST"
} > "$dir/hosts"
{
  cat "$SYSTEM_BUNDLE"
  echo
  cat "$ca"
} > "$dir/ca-certificates.crt"

flags=(--mount --propagation private)
[ "$net" = 1 ] && flags+=(--net)
if [ "$(id -u)" -ne 0 ]; then
  # Without root, a user namespace grants the mounts (the process appears as root inside it).
  flags+=(--map-root-user)
fi
self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
if ! unshare "${flags[@]}" true 2>/dev/null; then
  echo "standin-env: cannot create a private mount namespace (unshare ${flags[*]});" \
       "run as root or enable unprivileged user namespaces" >&2
  exit 1
fi
exec unshare "${flags[@]}" -- bash "$self" --inner "$dir" "$net" "$@"
