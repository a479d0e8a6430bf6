#!/usr/bin/env bash
# READY over a long unread history. A plain server (an owner, 40 members, 7 text channels) is
# made, stopped, and given SMALL messages in each of six channels and BIG in the seventh with
# sqlite3 while it is stopped (authors among the members, every 97th message of the six
# mentioning member m07). Two copies: "unread" (no read markers) and "read" (every marker at
# its channel's newest message). On each: one member's READY 20 times in a row, then 300
# sessions of the 40 members at once; on the unread copy the counts READY carried.
#   bash bench/ready_history.sh [build dir] [SMALL=7000] [BIG=1000000] [SPREAD]
# With SPREAD (seconds): instead, on each copy right after the server starts (a restart), 300
# sessions of the 40 members connect spread over SPREAD seconds, as a crowd reconnecting.
set -euo pipefail
BUILD_DIR=${1:-build}
SMALL=${2:-7000}
BIG=${3:-1000000}
SPREAD=${4:-}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${BIN:-${ROOT}/${BUILD_DIR}/qirova}  # BIN=...: another build of the server (a comparison)
TOOL=${ROOT}/${BUILD_DIR}/bench/ready_crowd
SECRET=ready-history-bench-secret-0123456789abcdef
PORT=${PORT:-18461}
WORK=$(mktemp -d)
SERVER_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

start_server() {  # $1: folder
  (cd "$1" && PORT=$PORT TLS_AUTO=false JWT_SECRET=$SECRET EMAIL_ENABLED=false exec "$BIN" >server.out 2>&1) &
  SERVER_PID=$!
  for _ in $(seq 1 1200); do
    grep -q "server listening" "$1/server.out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "server did not start"; cat "$1/server.out"; exit 1
}
stop_server() {
  kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=""
}
uid() { printf '00000000-0000-4000-8000-%012d' "$1"; }

mkdir -p "$WORK/base"
start_server "$WORK/base"
stop_server
DB=$WORK/base/data/qiro.db
now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
{
  echo "BEGIN;"
  for i in $(seq 0 40); do
    role=member; [ "$i" = 0 ] && role=owner
    printf "INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, signed_privacy_version, created_at) VALUES ('%s', 'm%02d', 'x', 'm%02d', '%s', 'offline', '2026-10-16', '2026-10-16', '%s');\n" \
      "$(uid "$i")" "$i" "$i" "$role" "$now"
  done
  for c in 1 2 3 4 5 6 7; do
    printf "INSERT INTO channels (id, name, type, position, is_private, created_by, created_at) VALUES ('chan-%d', 'chan-%d', 'text', %d, 0, '%s', '%s');\n" \
      "$c" "$c" "$c" "$(uid 0)" "$now"
  done
  echo "COMMIT;"
} | sqlite3 "$DB"
t0=$(date +%s.%N)
sqlite3 "$DB" <<SQL
PRAGMA journal_mode=WAL;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 6 * $SMALL - 1)
INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, mentions, created_at)
SELECT 'channel', 'chan-' || (1 + i / $SMALL), printf('00000000-0000-4000-8000-%012d', 1 + i % 40), 'h-' || i,
       'history message ' || i, CASE WHEN i % 97 = 0 THEN '["$(uid 7)"]' ELSE '' END, '$now' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $BIG - 1)
INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, mentions, created_at)
SELECT 'channel', 'chan-7', printf('00000000-0000-4000-8000-%012d', 1 + i % 40), 'b-' || i,
       'history message ' || i, '', '$now' FROM n;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
echo "wrote $((6 * SMALL + BIG)) messages with sqlite3 in $(echo "$(date +%s.%N) - $t0" | bc) s"

for i in $(seq 1 40); do uid "$i"; echo; done >"$WORK/users.txt"
cp -a "$WORK/base" "$WORK/unread"
cp -a "$WORK/base" "$WORK/read"
sqlite3 "$WORK/read/data/qiro.db" "INSERT INTO channel_reads (channel_id, user_id, last_read_message_id, updated_at)
  SELECT c.id, u.id, (SELECT MAX(id) FROM messages WHERE target_type = 'channel' AND target_id = c.id), '$now'
  FROM channels c, users u;"

for copy in read unread; do
  start_server "$WORK/$copy"
  grep -o '"\[db\] message counts made again[^}]*}' "$WORK/$copy/server.out" || true
  if [ -n "$SPREAD" ]; then
    echo "== $copy: 300 sessions of the 40 members reconnecting over $SPREAD s right after the start"
    "$TOOL" $PORT $SECRET spread 300 "$SPREAD" "$WORK/users.txt" || true
    "$TOOL" $PORT $SECRET counts "$(uid 7)"
    stop_server
    continue
  fi
  "$TOOL" $PORT $SECRET seq 1 "$(uid 7)" >/dev/null  # the first open warms the caches
  echo "== $copy: one member, 20 opens in a row"
  "$TOOL" $PORT $SECRET seq 20 "$(uid 7)" || true
  echo "== $copy: 300 sessions of the 40 members at once"
  "$TOOL" $PORT $SECRET crowd 300 "$WORK/users.txt" || true
  if [ "$copy" = unread ]; then
    echo "== unread: counts of m07 (mentioned) and m01"
    "$TOOL" $PORT $SECRET counts "$(uid 7)"
    "$TOOL" $PORT $SECRET counts "$(uid 1)"
    echo "   expected: chan-1..6 $SMALL minus own ($((SMALL / 40)) or $((SMALL / 40 + 1))), chan-7 $BIG minus $((BIG / 40)); mentions of m07 per channel:"
    sqlite3 "$WORK/$copy/data/qiro.db" "SELECT target_id, COUNT(*) FROM messages WHERE mentions LIKE '%$(uid 7)%' AND author_id <> '$(uid 7)' GROUP BY target_id"
    sqlite3 "$WORK/$copy/data/qiro.db" "SELECT target_id, COUNT(*) FROM messages WHERE author_id <> '$(uid 7)' GROUP BY target_id"
  fi
  grep -o 'SLOW SQL[^"]*' "$WORK/$copy/server.out" | cut -c1-160 | sed 's/^/record: /' || true
  stop_server
done
