#!/bin/sh
# A crowd tool (slow_handshakes, office_crowd) in IPv4, then in IPv6 in a network namespace of
# its own, where the users' /64 (fd00:1::/64) and the crowd's prefix can be routed to the local
# host. Without `unshare -rn` the IPv6 case is skipped.
#   bench/crowd_v4_v6.sh <binary> <the crowd's IPv6 prefix: fd00:1::/64 or fd00:1::/48> [rate] [seconds]
set -eu
BIN=$(realpath "$1")
CROWD=$2
RATE=${3:-4000}
SECS=${4:-20}
"$BIN" v4 "$RATE" "$SECS"
if ! unshare -rn true 2>/dev/null; then
  echo "v6: skipped, no network namespace here (unshare -rn failed)"
  exit 0
fi
unshare -rn sh -c "
  ip link set lo up &&
  ip -6 addr add fd00:1::1/64 dev lo &&
  ip -6 route add local '$CROWD' dev lo table local &&
  ip -6 route add local fd00:2::/64 dev lo table local &&
  exec '$BIN' v6 '$RATE' '$SECS'" || echo "v6: skipped, the namespace could not be set up"
