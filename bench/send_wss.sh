#!/usr/bin/env bash
# The same message-send run over plain ws and over wss (TLS), one after the other, and the
# ratio of the server's CPU per delivery (wss / plain; the lower the better).
#   bench/send_wss.sh BUILD_DIR SENDERS RECEIVERS RATE SECONDS
set -euo pipefail
B=${1:-build}; S=${2:-10}; R=${3:-1000}; RATE=${4:-1000}; SECS=${5:-10}
field() { sed -E "s/.*$1=(-?[0-9.]+).*/\1/"; }
declare -A cpu missing
for mode in plain wss; do
  out=$(WSS=$([ "$mode" = wss ] && echo 1 || echo 0) "$B/bench/ws_send_load" "$S" "$R" "$RATE" "$SECS")
  echo "$out" | sed "s/^/$mode: /"
  line=$(echo "$out" | grep '^RESULT')
  cpu[$mode]=$(echo "$line" | field cpu_s_per_million)
  missing[$mode]=$(echo "$line" | field missing)
done
awk -v p="${cpu[plain]}" -v w="${cpu[wss]}" -v mp="${missing[plain]}" -v mw="${missing[wss]}" 'BEGIN {
  printf "server CPU per million deliveries: plain %.2f s, wss %.2f s; missing plain %d, wss %d\n", p, w, mp, mw
  printf "wss/plain ratio %.2f\n", (p > 0 ? w / p : 0) }'
