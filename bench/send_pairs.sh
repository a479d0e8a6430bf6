#!/usr/bin/env bash
# Paired message-send runs: the normal build against one whose Monitor::Record returns
# at once, alternating, first with no monitor open, then with one subscriber. Prints
# each run's figures and the medians' ratios.
#   bench/send_pairs.sh BUILD_DIR PAIRS SENDERS RECEIVERS RATE SECONDS
set -euo pipefail
B=${1:-build}; PAIRS=${2:-3}; S=${3:-10}; R=${4:-1000}; RATE=${5:-500}; SECS=${6:-10}

run() {  # binary, monitor(0/1) -> "deliveries_per_s delivery_p99_ms ack_p99_ms missing drops cpu_s_per_million"
  local line
  line=$(MONITOR_SUBSCRIBER=$2 "$B/bench/$1" "$S" "$R" "$RATE" "$SECS" 2>/dev/null | grep '^RESULT' || true)
  [ -n "$line" ] || { echo "run of $1 gave no RESULT line" >&2; exit 1; }
  echo "$line" | sed -E 's/.*deliveries_per_s=([0-9.]+) delivery_p99_ms=([0-9.]+) ack_p99_ms=([0-9.]+) missing=(-?[0-9]+) drops=(-?[0-9]+) cpu_s_per_million=([0-9.]+).*/\1 \2 \3 \4 \5 \6/'
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

for mon in 0 1; do
  on=(); off=()
  for ((i = 1; i <= PAIRS; i++)); do
    a=$(run ws_send_load "$mon"); b=$(run ws_send_load_nomon 0)
    echo "monitor_open=$mon pair $i: recording [$a]  returns-at-once [$b]  (deliveries/s p99_ms ack_p99_ms missing drops server_cpu_s_per_million)"
    on+=("$a"); off+=("$b")
  done
  d_on=$(printf '%s\n' "${on[@]}" | awk '{print $1}' | median)
  d_off=$(printf '%s\n' "${off[@]}" | awk '{print $1}' | median)
  p_on=$(printf '%s\n' "${on[@]}" | awk '{print $2}' | median)
  p_off=$(printf '%s\n' "${off[@]}" | awk '{print $2}' | median)
  awk -v m="$mon" -v d1="$d_on" -v d0="$d_off" -v p1="$p_on" -v p0="$p_off" 'BEGIN {
    printf "monitor_open=%s medians: deliveries/s %.0f vs %.0f (%.1f%%), delivery p99 %.2f vs %.2f ms (%+.1f%%)\n",
      m, d1, d0, (d0 > 0 ? 100 * (d1 - d0) / d0 : 0), p1, p0, (p0 > 0 ? 100 * (p1 - p0) / p0 : 0) }'
done
