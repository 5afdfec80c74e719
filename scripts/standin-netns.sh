#!/usr/bin/env bash
# Runs a command beside the stand-ins in a network namespace of their own, reached over a veth
# pair, so that a test can make their network vanish: the link goes down and nothing more passes
# either way (no FIN, no reset), then comes back up.
#
#   standin-netns.sh [--here] STANDINS STATE_DIR [stand-in options...] -- command [args...]
#   standin-netns.sh link down|up        (from inside the command)
#
# STANDINS is the kelvaro_standins program; it runs with --state STATE_DIR, the options given,
# and its services bound to the far end of the data link. Its admin port is bound to the far end
# of a second link, which stays up, so a test can still ask what it saw while the data link is
# down. The command runs in a private network namespace of its own (loopback up, nothing else
# reachable) unless --here says that the caller already is in one. It gets:
#   KELVARO_NETNS_ADDR        the stand-ins' address on the data link
#   KELVARO_NETNS_ADMIN_ADDR  their admin port's address
#   KELVARO_NETNS_PORTS       their ports.json (written once they listen)
#   KELVARO_NETNS_LINK        the command's end of the data link (what `link down` takes down)
# The exit status is the command's. Needs iproute2 and unshare; root, or unprivileged user
# namespaces.
set -euo pipefail

DATA_NEAR=10.201.0.1 DATA_FAR=10.201.0.2
ADMIN_NEAR=10.201.1.1 ADMIN_FAR=10.201.1.2
PREFIX=30
LINK=kvdata0 PEER=kvdata1 ADMIN_LINK=kvadmin0 ADMIN_PEER=kvadmin1

die() { echo "standin-netns: $*" >&2; exit 1; }
usage() {
  echo "usage: $0 [--here] STANDINS STATE_DIR [stand-in options...] -- command [args...]" >&2
  echo "       $0 link down|up" >&2
  exit 2
}

if [ "${1:-}" = link ]; then
  case "${2:-}" in up | down) ;; *) usage ;; esac
  [ -n "${KELVARO_NETNS_LINK:-}" ] || die "link: not inside standin-netns.sh (no KELVARO_NETNS_LINK)"
  exec ip link set "$KELVARO_NETNS_LINK" "$2"
fi

command -v ip >/dev/null || die "no ip command (iproute2; scripts/deps.sh installs it)"
here=0
if [ "${1:-}" = --here ]; then here=1; shift; fi
if [ "${1:-}" = --inner ]; then here=1; shift; ip link set lo up; fi
[ $# -ge 4 ] || usage
standins=$1 state=$2
shift 2
standin_opts=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do standin_opts+=("$1"); shift; done
[ "${1:-}" = -- ] || usage
shift
[ $# -gt 0 ] || usage
[ -x "$standins" ] || die "not a program: $standins"

userns=()
if [ "$(id -u)" -ne 0 ]; then userns=(--map-root-user); fi

if [ $here = 0 ]; then
  self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
  unshare "${userns[@]}" --net true 2>/dev/null ||
    die "cannot create a network namespace (unshare ${userns[*]} --net): run as root or enable unprivileged user namespaces"
  exec unshare "${userns[@]}" --net -- bash "$self" --inner "$standins" "$state" \
    "${standin_opts[@]}" -- "$@"
fi

mkdir -p "$state"
state=$(cd "$state" && pwd)
rm -f "$state/ports.json" "$state/.netns-go"

# The stand-ins' namespace: it waits for its links before it binds their addresses.
unshare --net -- bash -c '
  ip link set lo up
  for _ in $(seq 200); do [ -e "$1" ] && break; sleep 0.05; done
  [ -e "$1" ] || exit 1
  shift
  exec "$@"' _ "$state/.netns-go" "$standins" --state "$state" --listen $DATA_FAR \
  --admin-listen $ADMIN_FAR "${standin_opts[@]}" >/dev/null &
far=$!
cleanup() {
  kill -TERM "$far" 2>/dev/null || true
  wait "$far" 2>/dev/null || true
  ip link del $LINK 2>/dev/null || true
  ip link del $ADMIN_LINK 2>/dev/null || true
}
trap cleanup EXIT

ours=$(readlink /proc/self/ns/net)
for _ in $(seq 100); do
  [ "$(readlink "/proc/$far/ns/net" 2>/dev/null)" != "$ours" ] && break
  sleep 0.02
done
[ "$(readlink "/proc/$far/ns/net" 2>/dev/null)" != "$ours" ] || die "the stand-ins' namespace did not appear"

link_pair() {  # link_pair NEAR_NAME FAR_NAME NEAR_ADDR FAR_ADDR
  ip link add "$1" type veth peer name "$2" netns "$far"
  ip addr add "$3/$PREFIX" dev "$1"
  ip link set "$1" up
  nsenter --net="/proc/$far/ns/net" ip addr add "$4/$PREFIX" dev "$2"
  nsenter --net="/proc/$far/ns/net" ip link set "$2" up
}
link_pair $LINK $PEER $DATA_NEAR $DATA_FAR
link_pair $ADMIN_LINK $ADMIN_PEER $ADMIN_NEAR $ADMIN_FAR
touch "$state/.netns-go"

for _ in $(seq 200); do
  [ -s "$state/ports.json" ] && break
  kill -0 "$far" 2>/dev/null || die "the stand-ins ended before they listened"
  sleep 0.05
done
[ -s "$state/ports.json" ] || die "the stand-ins did not listen within 10 s"

status=0
KELVARO_NETNS_ADDR=$DATA_FAR KELVARO_NETNS_ADMIN_ADDR=$ADMIN_FAR \
  KELVARO_NETNS_PORTS="$state/ports.json" KELVARO_NETNS_LINK=$LINK "$@" || status=$?
exit $status
