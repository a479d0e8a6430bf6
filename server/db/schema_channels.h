/*
 * Declares plain structs that each hold one database row, with no behaviour beyond a static
 * table() that returns the Table for that type. Rows point at one another by id value, not by C++
 * pointer, so loading one record brings none of its relations with it. Channels, groups and users
 * have text ids, while messages are numbered with int64_t, and the fields that refer to a message
 * use that type too. An optional field can be null; a plain one cannot, so an empty string or 0
 * has to stand for a missing value there.
 */
#pragma once
// Records of channels and channel groups with their members and settings,
// messages with attachments, reactions and read markers, upload bookkeeping,
// direct-message conversations and calls, notifications, notes, stream
// publishers and the banned-word log.
#include <cstdint>
#include <optional>
#include <string>

#include "db/record.h"

namespace qirova::db {

using time::TimePoint;

struct ChannelGroup {
  std::string id;
  std::string name;
  int64_t position = 0;
  int64_t is_private = 0;
  // Null is distinct from an empty id here, so test for a parent with has_value() and not by
  // looking for an empty string.
  std::optional<std::string> parent_id;
  std::string created_by;
  TimePoint created_at{};
  static const Table& table();
};

struct ChannelGroupMember {
  std::string group_id;
  std::string user_id;
  std::string role;
  TimePoint created_at{};
  static const Table& table();
};

struct Channel {
  std::string id;
  std::string name;
  std::string type;
  std::string subtype;
  std::string config;
  int64_t position = 0;
  // Unlike ChannelGroup::parent_id this cannot be null, so an empty string is the only way the
  // struct can hold no group.
  std::string group_id;
  int64_t is_private = 0;
  int64_t retention_limit = 0;
  std::string created_by;
  TimePoint created_at{};
  static const Table& table();
};

struct ChannelMember {
  std::string channel_id;
  std::string user_id;
  std::string role;
  TimePoint created_at{};
  static const Table& table();
};

// Settings are key and value rows, so a new setting needs no new column; the value is text, and
// its reader has to parse it.
struct ChannelSetting {
  std::string channel_id;
  std::string key;
  std::string value;
  static const Table& table();
};

struct ChannelUserGroup {
  std::string channel_id;
  std::string user_group_id;
  TimePoint created_at{};
  static const Table& table();
};

struct ChannelGroupUserGroup {
  std::string channel_group_id;
  std::string user_group_id;
  TimePoint created_at{};
  static const Table& table();
};

// Channel messages and direct messages share this type. A target_id cannot be interpreted without
// its target_type, so filter on both.
struct Message {
  int64_t id = 0;
  std::string target_type;  // "channel", "dm"
  std::string target_id;
  std::string author_id;
  std::string client_msg_id;
  std::string content;
  std::string attachment_url{};
  std::string url_preview{};
  std::string mentions{};
  std::optional<int64_t> reply_to_id{};
  int64_t is_spoiler = 0;
  // The pin state is spread over is_pinned, pinned_by and pinned_at, so code that pins or unpins
  // has to change the three together.
  int64_t is_pinned = 0;
  std::string pinned_by{};
  std::optional<TimePoint> pinned_at{};
  TimePoint created_at{};
  std::optional<TimePoint> edited_at{};
  std::optional<TimePoint> deleted_at{};  // omitted from JSON when null
  static const Table& table();
};

struct MessageAttachment {
  int64_t id = 0;          // never sent
  int64_t message_id = 0;  // never sent
  int64_t position = 0;    // never sent
  std::string url;
  std::string thumbnail_url;  // omitted when empty (this and the rest)
  std::string preview_url;
  std::string filename;
  std::string mime_type;
  int64_t size_bytes = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::optional<TimePoint> evicted_at;  // never sent
  static const Table& table();
};

struct MessageReaction {
  int64_t message_id = 0;
  std::string user_id;
  std::string emoji;
  TimePoint created_at{};
  static const Table& table();
};

// The marker is a single message id, not a row for each message read, and it starts at 0 until one
// is set.
struct ChannelRead {
  std::string channel_id;
  std::string user_id;
  int64_t last_read_message_id = 0;
  TimePoint updated_at{};
  static const Table& table();
};

// Never sent in payloads.
struct Upload {
  std::string filename;
  std::string uploader_id;
  std::string prefix;
  TimePoint created_at{};
  // Null while no claim is recorded. The type is an integer, unlike the text uploader_id.
  std::optional<int64_t> claimed_by;
  static const Table& table();
};

// The order of the two ids is part of the record: sort them before building or looking up a row.
// For users "a" and "B", user1_id is "B", because byte 0x42 comes before 0x61, whoever opened the
// conversation.
struct DMConversation {
  std::string id;
  std::string user1_id;  // sorts first in byte order
  std::string user2_id;
  TimePoint created_at{};
  static const Table& table();
};

struct CallHistory {
  std::string id;
  std::string dm_id;
  std::string caller_id;
  std::string callee_id;
  std::string status;
  TimePoint started_at{};
  std::optional<TimePoint> ended_at;
  static const Table& table();
};

struct Notification {
  std::string id;
  std::string user_id;
  std::string type;
  std::string title;
  std::string body;
  std::string metadata;
  std::optional<TimePoint> read_at;
  TimePoint created_at{};
  static const Table& table();
};

struct NoteContent {
  std::string channel_id;
  std::string content;
  std::string edited_by;
  TimePoint edited_at{};
  int64_t version = 0;  // stored as 1 when inserted as 0
  static const Table& table();
};

struct NoteEditor {
  std::string channel_id;
  std::string user_id;
  TimePoint created_at{};
  static const Table& table();
};

// Names a user group where NoteEditor names one user, so the full set of listed editors takes both
// tables.
struct NoteEditorGroup {
  std::string channel_id;
  std::string user_group_id;
  TimePoint created_at{};
  static const Table& table();
};

struct WHIPPublisher {
  std::string channel_id;
  std::string user_id;
  TimePoint created_at{};
  static const Table& table();
};

struct WHIPPublisherGroup {
  std::string channel_id;
  std::string user_group_id;
  TimePoint created_at{};
  static const Table& table();
};

// Uses the same target_type and target_id pair as Message, and keeps the text in original_content
// so that a "replace" action does not lose the wording that matched.
struct BannedWordLog {
  int64_t id = 0;
  std::string user_id;
  std::string target_type;
  std::string target_id;
  std::string original_content;
  std::string matched_words;  // JSON array of strings
  std::string action;         // "block", "replace"
  TimePoint created_at{};
  static const Table& table();
};

}  // namespace qirova::db
