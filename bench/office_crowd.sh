#!/bin/sh
# An office beside a crowd of stalled handshakes (bench/office_crowd.cpp): the crowd from many
# IPv4 /24s, then (in a network namespace of its own, where prefixes can be routed to the local
# host) the users in one IPv6 /64 and the crowd from fresh /64s of one /48. Without `unshare -rn`
# the IPv6 case is skipped.
#   bench/office_crowd.sh <office_crowd binary> [rate] [seconds]
set -eu
BIN=$(realpath "$1")
RATE=${2:-2000}
SECS=${3:-40}
"$BIN" v4 "$RATE" "$SECS"
if ! unshare -rn true 2>/dev/null; then
  echo "v6: skipped, no network namespace here (unshare -rn failed)"
  exit 0
fi
unshare -rn sh -c "
  ip link set lo up &&
  ip -6 addr add fd00:1::1/64 dev lo &&
  ip -6 route add local fd00:1::/48 dev lo table local &&
  ip -6 route add local fd00:2::/64 dev lo table local &&
  exec '$BIN' v6 '$RATE' '$SECS'" || echo "v6: skipped, the namespace could not be set up"
