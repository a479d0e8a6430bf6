/*
 * Works out who is on the other side of a direct-message call, keeps the call's history row and
 * writes call texts into the conversation. A row begins as ringing, may be marked connected
 * through SetStatus, and is closed by CloseHistory, which returns a text in the form
 * PostSystemMessage stores. Nothing is kept in memory between calls, so each function works from
 * ids and rereads what it needs. Both inserts share one existence check.
 */
#include "calls/calls.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "chat/dm_ops.h"
#include "common/crypto.h"
#include "common/log.h"
#include "db/insert_if.h"
#include "db/record.h"
#include "db/schema_channels.h"
#include "hooks/hooks.h"

namespace qirova::calls {
namespace json = boost::json;

namespace {
constexpr std::string_view kConversationExists = "SELECT 1 FROM dm_conversations WHERE id = ?";
}  // namespace

chat::Outcome<std::string> Callee(db::Db& db, std::string_view dm_id, std::string_view caller_id) {
  auto conv = db::find<db::DMConversation>(db, std::string(dm_id));
  // A failed query and an absent row give the same NOT_FOUND, so the caller cannot tell a database
  // error from a missing conversation.
  if (!conv || !*conv) return std::unexpected(chat::Refusal{"NOT_FOUND", "DM conversation not found", std::nullopt});
  const db::DMConversation& c = **conv;
  if (c.user1_id != caller_id && c.user2_id != caller_id)
    return std::unexpected(chat::Refusal{"FORBIDDEN", "Access denied", std::nullopt});
  return c.user1_id == caller_id ? c.user2_id : c.user1_id;
}

Result<bool> ConversationExists(db::Db& db, std::string_view dm_id) {
  auto n = db.scalar_int("SELECT COUNT(*) FROM dm_conversations WHERE id = ?", std::string(dm_id));
  if (!n) return std::unexpected(n.error());
  return n->value_or(0) > 0;
}

Result<bool> IsParticipant(db::Db& db, std::string_view dm_id, std::string_view user_id) {
  auto n = db.scalar_int("SELECT COUNT(*) FROM dm_conversations WHERE id = ? AND (user1_id = ? OR user2_id = ?)",
                         std::string(dm_id), std::string(user_id), std::string(user_id));
  if (!n) return std::unexpected(n.error());
  return n->value_or(0) > 0;
}

Result<bool> RecordRinging(db::Db& db, const std::string& history_id, const std::string& dm_id,
                           const std::string& caller_id, const std::string& callee_id) {
  // The time set here is when ringing began. Stamp::Started later overwrites it, so the duration
  // of an answered call counts from the answer.
  db::CallHistory row{history_id, dm_id, caller_id, callee_id, "ringing", time::now(), std::nullopt};
  auto stored = db::insert_if_exists(db, row, kConversationExists, dm_id);
  if (!stored) log::warn("call history insert failed", {{"error", json::string(stored.error().message)}});
  return stored;
}

void SetStatus(db::Db& db, const std::string& history_id, std::string_view status, Stamp stamp) {
  auto now = time::format_rfc3339_nano(time::now());
  // The branches differ only in the time column they write. An id without a row updates nothing
  // and logs nothing, because the statement itself succeeds.
  Result<int64_t> st =
      stamp == Stamp::Started
          ? db.exec("UPDATE call_histories SET status = ?, started_at = ? WHERE id = ?", std::string(status), now, history_id)
          : db.exec("UPDATE call_histories SET status = ?, ended_at = ? WHERE id = ?", std::string(status), now, history_id);
  if (!st) log::warn("call history update failed", {{"id", json::string(history_id)}, {"error", json::string(st.error().message)}});
}

std::string CloseHistory(db::Db& db, const std::string& history_id, bool answered) {
  // Must be read before SetStatus, which replaces the stored "connected" that decides the outcome
  // when `answered` is false.
  auto row = db::find<db::CallHistory>(db, history_id);
  const bool connected = answered || (row && *row && (*row)->status == "connected");
  SetStatus(db, history_id, connected ? "completed" : "cancelled", Stamp::Ended);
  if (!connected) return "[call:cancelled]";
  int64_t secs = 0;
  // Without a readable row the length stays 0, and a clock that moved backwards is clamped to 0 as
  // well. Minutes are not carried into hours: 125 seconds give 2:05 and 3725 give 62:05.
  if (row && *row)
    secs = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(time::now() - (*row)->started_at).count());
  return fmt::format("[call:ended:{}:{:02}]", secs / 60, secs % 60);
}

void PostSystemMessage(db::Db& db, const std::string& dm_id, const std::string& text) {
  auto conv = db::find<db::DMConversation>(db, dm_id);
  // The row also supplies the two recipients used for the event below.
  if (!conv || !*conv) return;
  db::Message m;
  m.target_type = "dm";
  m.target_id = dm_id;
  m.author_id = "system";
  m.client_msg_id = crypto::uuid_v4();
  m.content = text;
  // The conversation is checked again in the insert itself: one removed meanwhile
  // gets no message.
  auto stored = db::insert_if_exists(db, m, kConversationExists, dm_id);
  if (!stored) {
    log::error(fmt::format("Failed to insert call system message: {}", stored.error().message));
    return;
  }
  if (!*stored) return;
  hooks::SendToSubscribers(chat::DMKey(dm_id), {(*conv)->user1_id, (*conv)->user2_id}, "DM_MSG_NEW",
                           json::object{{"dm_id", dm_id}, {"message", chat::DMMessagePayload(m, {})}});
}

int64_t Bitrate(db::Db& db) {
  auto v = db.scalar_text("SELECT value FROM server_settings WHERE key = 'dm_call_bitrate'");
  int64_t n = 128;
  if (v && *v) {
    try {
      // stoll throws on text without a leading number and on overflow. It ignores trailing
      // characters, so "64k" reads as 64.
      n = std::stoll(**v);
    } catch (...) {
      n = 128;
    }
  }
  return n < 8 || n > 320 ? 128 : n;
}

}  // namespace qirova::calls
