#!/usr/bin/env bash
# Builds the media parsers' libFuzzer targets with clang and runs each for FUZZ_SECONDS
# (default 600). Needs Debian's clang-14 and libclang-rt-14-dev.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${FUZZ_DIR:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-600}
mkdir -p "$OUT"
# clang 14 announces concepts as 201907L, which hides std::expected in libstdc++ 12.
FLAGS=(-std=c++2b -O1 -g -Wno-macro-redefined -D__cpp_concepts=202002L -Iserver
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
SRC=(server/rtc/stun.cpp server/rtc/rtp.cpp server/rtc/rtcp.cpp server/rtc/sdp.cpp server/rtc/address.cpp)
for t in stun rtp rtcp sdp; do
  clang++-14 "${FLAGS[@]}" "server/rtc/${t}_fuzz.cpp" "${SRC[@]}" -lcrypto -lz -o "$OUT/rtc_${t}_fuzz"
done
status=0
for t in ${FUZZ_TARGETS:-stun rtp rtcp sdp}; do
  mkdir -p "$OUT/corpus-$t"
  echo "== rtc_${t}_fuzz for ${SECONDS_EACH}s"
  if ! "$OUT/rtc_${t}_fuzz" -max_total_time="$SECONDS_EACH" -max_len=4096 -print_final_stats=1 \
      -artifact_prefix="$OUT/" "$OUT/corpus-$t" > "$OUT/rtc_${t}_fuzz.log" 2>&1; then
    echo "FINDING in rtc_${t}_fuzz (see $OUT/rtc_${t}_fuzz.log)"
    status=1
  fi
  tail -4 "$OUT/rtc_${t}_fuzz.log"
done
exit $status
