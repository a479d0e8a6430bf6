#!/bin/sh
# Slow TLS clients beside a crowd of bare connects (bench/slow_handshakes.cpp): the crowd from
# 16,000 IPv4 loopback addresses, then (in a network namespace of its own, where a /64 can be
# routed to the local host) from one IPv6 /64. Without `unshare -rn` the IPv6 case is skipped.
#   bench/slow_handshakes.sh <slow_handshakes binary> [rate] [seconds]
set -eu
BIN=$(realpath "$1")
RATE=${2:-4000}
SECS=${3:-20}
"$BIN" v4 "$RATE" "$SECS"
if ! unshare -rn true 2>/dev/null; then
  echo "v6: skipped, no network namespace here (unshare -rn failed)"
  exit 0
fi
unshare -rn sh -c "
  ip link set lo up &&
  ip -6 addr add fd00:1::1/64 dev lo &&
  ip -6 route add local fd00:1::/64 dev lo table local &&
  ip -6 route add local fd00:2::/64 dev lo table local &&
  exec '$BIN' v6 '$RATE' '$SECS'" || echo "v6: skipped, the namespace could not be set up"
