/*
 * Maps the records of channels, messages, direct conversations, notes, publishers and their access
 * lists to SQLite tables. Each table() builds its descriptor once on first use and returns the
 * same object afterwards. Membership and access tables use composite keys, so a pair is stored
 * once and adding it again conflicts. Besides columns and indexes, some descriptors declare
 * relations that say which rows go when the row they name is gone. Those declarations are part of
 * the schema, and leaving one out would leave orphaned rows behind.
 */
#include "db/schema_channels.h"

#include "db/record_builder.h"

namespace qirova::db {

using namespace build;
namespace {
// For columns that must stay out of the JSON form of a record, such as internal ids and
// bookkeeping.
constexpr auto kNever = JsonMode::Never;
// For fields that are dropped from the JSON when empty or 0, so a reader has to treat a missing
// field and an empty one alike.
constexpr auto kOmitEmpty = JsonMode::OmitEmpty;
}

// position has a plain index, so two groups may hold the same position and a stable list needs a
// second sort column. created_by is never NULL: a group without a known creator holds empty text,
// and a test for NULL would miss it.
const Table& ChannelGroup::table() {
  using C = ChannelGroup;
  static const Table t = TableBuilder<C>("channel_groups")
      .col("id", &C::id, "text", kKey)
      .col("name", &C::name, "text", kNotNull)
      .col("position", &C::position, "integer")
      .col("is_private", &C::is_private, "integer", 0, dflt(0))
      .col("parent_id", &C::parent_id, "text")
      .col("created_by", &C::created_by, "text", kNotNull, dflt(""))
      .col("created_at", &C::created_at, "datetime", kSetOnInsert)
      .index("idx_channel_groups_position", {"position"})
      .index("idx_channel_groups_private", {"is_private"})
      .index("idx_channel_groups_parent", {"parent_id"})
      .build();
  return t;
}

// role is outside the key, so a user has one role in a group, and changing it means updating the
// row rather than adding another. The extra index finds the groups of one user, which the key,
// starting with group_id, cannot do.
const Table& ChannelGroupMember::table() {
  using C = ChannelGroupMember;
  static const Table t = TableBuilder<C>("channel_group_members")
      .col("group_id", &C::group_id, "text", kKey)
      .col("user_id", &C::user_id, "text", kKey)
      .col("role", &C::role, "text", kNotNull)
      .col("created_at", &C::created_at, "datetime", kSetOnInsert)
      .index("idx_channel_group_members_user", {"user_id"})
      .build();
  return t;
}

// group_id is nullable, so queries that join the group must keep channels without one. created_by
// may be NULL here, unlike in ChannelGroup. As there, position is not unique and equal values are
// possible.
const Table& Channel::table() {
  using C = Channel;
  static const Table t = TableBuilder<C>("channels")
      .col("id", &C::id, "text", kKey)
      .col("name", &C::name, "text", kNotNull)
      .col("type", &C::type, "text", kNotNull)
      .col("subtype", &C::subtype, "text")
      .col("config", &C::config, "text")
      .col("position", &C::position, "integer")
      .col("group_id", &C::group_id, "text")
      .col("is_private", &C::is_private, "integer", 0, dflt(0))
      .col("retention_limit", &C::retention_limit, "integer", 0, dflt(0))
      .col("created_by", &C::created_by, "text")
      .col("created_at", &C::created_at, "datetime", kSetOnInsert)
      .index("idx_channels_position", {"position"})
      .index("idx_channels_group", {"group_id"})
      .index("idx_channels_private", {"is_private"})
      .build();
  return t;
}

// Has the same layout as ChannelGroupMember: one row and one role for a user in a channel, with a
// separate index for the search by user.
const Table& ChannelMember::table() {
  using C = ChannelMember;
  static const Table t = TableBuilder<C>("channel_members")
      .col("channel_id", &C::channel_id, "text", kKey)
      .col("user_id", &C::user_id, "text", kKey)
      .col("role", &C::role, "text", kNotNull)
      .col("created_at", &C::created_at, "datetime", kSetOnInsert)
      .index("idx_channel_members_user", {"user_id"})
      .build();
  return t;
}

// The key is the channel together with the setting name, so each name has one value in a channel.
// All settings of a channel can be read through the key, because channel_id comes first in it. No
// time of change is kept.
const Table& ChannelSetting::table() {
  using C = ChannelSetting;
  static const Table t = TableBuilder<C>("channel_settings")
      .col("channel_id", &C::channel_id, "text", kKey)
      .col("key", &C::key, "text", kKey)
      .col("value", &C::value, "text")
      .build();
  return t;
}

// The key leads with channel_id, which serves listing the user groups of a channel. This
// descriptor has no index for the opposite question, the channels of a user group.
const Table& ChannelUserGroup::table() {
  using C = ChannelUserGroup;
  static const Table t = TableBuilder<C>("channel_user_groups")
      .col("channel_id", &C::channel_id, "text", kKey)
      .col("user_group_id", &C::user_group_id, "text", kKey)
      .col("created_at", &C::created_at, "datetime", kSetOnInsert)
      .build();
  return t;
}

// Same layout as ChannelUserGroup, one level up: the first column names a channel group instead of
// a channel.
const Table& ChannelGroupUserGroup::table() {
  using C = ChannelGroupUserGroup;
  static const Table t = TableBuilder<C>("channel_group_user_groups")
      .col("channel_group_id", &C::channel_group_id, "text", kKey)
      .col("user_group_id", &C::user_group_id, "text", kKey)
      .col("created_at", &C::created_at, "datetime", kSetOnInsert)
      .build();
  return t;
}

// What target_id names depends on target_type, so the two must be filtered together. The removal
// rule applies only to rows of type "channel": when channel "c1" goes, messages with type
// "channel" and target "c1" go with it, while a row of another type with the same target_id is
// untouched. deleted_at marks a deleted message whose row can still be present, so queries for
// visible messages must exclude rows where it is set.
const Table& Message::table() {
  using M = Message;
  static const Table t = TableBuilder<M>("messages")
      .col("id", &M::id, "integer", kAutoId)
      .col("target_type", &M::target_type, "text", kNotNull)
      .col("target_id", &M::target_id, "text", kNotNull)
      .col("author_id", &M::author_id, "text", kNotNull)
      .col("client_msg_id", &M::client_msg_id, "text", kNotNull)
      .col("content", &M::content, "text", kNotNull)
      .col("attachment_url", &M::attachment_url, "text")
      .col("url_preview", &M::url_preview, "text")
      .col("mentions", &M::mentions, "text")
      .col("reply_to_id", &M::reply_to_id, "integer")
      .col("is_spoiler", &M::is_spoiler, "integer", 0, dflt(0))
      .col("is_pinned", &M::is_pinned, "integer", 0, dflt(0))
      .col("pinned_by", &M::pinned_by, "text")
      .col("pinned_at", &M::pinned_at, "datetime")
      .col("created_at", &M::created_at, "datetime", kSetOnInsert)
      .col("edited_at", &M::edited_at, "datetime")
      .col("deleted_at", &M::deleted_at, "datetime", 0, JsonMode::OmitNull)
      .written_by("author_id", "system")
      .set_by("pinned_by")
      // A channel's messages go with it; rows left naming no channel (a file rebuilt from what a
      // damaged one still held) are removed as it would have removed them.
      .refers_when("target_type", "channel", "target_id", "channels", "id", OnGone::Remove)
      .refers("reply_to_id", "messages", "id")
      .soft_delete("deleted_at")
      // idx_messages_deleted (deleted rows only) is made with the raw indexes at start-up.
      .build();
  return t;
}

// The index on message and position returns the attachments of a message already in order.
// position itself is not sent, so the order of the list is all a client gets and must be kept when
// building it. Zero sizes are left out of the JSON: an attachment with width 640 and height 0
// sends the width alone.
const Table& MessageAttachment::table() {
  using A = MessageAttachment;
  static const Table t = TableBuilder<A>("message_attachments")
      .col("id", &A::id, "integer", kAutoId, kNever)
      .col("message_id", &A::message_id, "integer", kNotNull, kNever)
      .col("position", &A::position, "integer", kNotNull, dflt(0), kNever)
      .col("url", &A::url, "text", kNotNull)
      .col("thumbnail_url", &A::thumbnail_url, "text", 0, kOmitEmpty)
      .col("preview_url", &A::preview_url, "text", 0, kOmitEmpty)
      .col("filename", &A::filename, "text", 0, kOmitEmpty)
      .col("mime_type", &A::mime_type, "text", 0, kOmitEmpty)
      .col("size_bytes", &A::size_bytes, "integer", 0, dflt(0), kOmitEmpty)
      .col("width", &A::width, "integer", 0, dflt(0), kOmitEmpty)
      .col("height", &A::height, "integer", 0, dflt(0), kOmitEmpty)
      .col("evicted_at", &A::evicted_at, "datetime", 0, kNever)
      .index("idx_message_attachments_msg", {"message_id", "position"})
      .build();
  return t;
}

// All three columns make up the key, so a user may put several different emoji on a message but
// each of them once. Its first column also serves reading the reactions of a message, and the rows
// are removed with that message.
const Table& MessageReaction::table() {
  using R = MessageReaction;
  static const Table t = TableBuilder<R>("message_reactions")
      .col("message_id", &R::message_id, "integer", kKey)
      .col("user_id", &R::user_id, "text", kKey)
      .col("emoji", &R::emoji, "text", kKey)
      .col("created_at", &R::created_at, "datetime", kSetOnInsert)
      .refers("message_id", "messages", "id", OnGone::Remove)
      .written_by("user_id")
      .build();
  return t;
}

// channel_id may name a channel or a direct conversation, hence refers_either: the row is valid
// while one of the two tables holds the id. The default 0 lies below the automatic message ids,
// which start at 1, so it stands for nothing read yet. One row per reader is overwritten as
// reading advances, and updated_at follows each write.
const Table& ChannelRead::table() {
  using R = ChannelRead;
  static const Table t = TableBuilder<R>("channel_reads")
      .col("channel_id", &R::channel_id, "text", kKey)
      .col("user_id", &R::user_id, "text", kKey)
      .col("last_read_message_id", &R::last_read_message_id, "integer", kNotNull, dflt(0))
      .col("updated_at", &R::updated_at, "datetime", kSetOnWrite)
      .index("idx_channel_reads_user", {"user_id"})
      .refers_either("channel_id", "channels", "dm_conversations", "id", OnGone::Remove)
      .written_by_itself("user_id")
      .build();
  return t;
}

// Every column here has kNever, so this record gives no fields to JSON; a new column needs the
// same mode to keep that so. filename is the key and must be unique across all prefixes, since
// prefix is not part of it. claimed_by is NULL until something claims the file.
const Table& Upload::table() {
  using U = Upload;
  static const Table t = TableBuilder<U>("uploads")
      .col("filename", &U::filename, "text", kKey, kNever)
      .col("uploader_id", &U::uploader_id, "text", kNotNull, kNever)
      .col("prefix", &U::prefix, "text", kNotNull, kNever)
      .col("created_at", &U::created_at, "datetime", kSetOnInsert, kNever)
      .col("claimed_by", &U::claimed_by, "integer", 0, kNever)
      .index("idx_uploads_claimed_by", {"claimed_by"})
      .build();
  return t;
}

// The unique index compares the ids in the order given: ("a", "b") and ("b", "a") count as
// different pairs. One conversation per pair therefore depends on callers putting the two ids in a
// fixed order before they insert or search. The index also starts with user1_id, so it does not
// help a search by user2_id alone.
const Table& DMConversation::table() {
  using D = DMConversation;
  static const Table t = TableBuilder<D>("dm_conversations")
      .col("id", &D::id, "text", kKey)
      .col("user1_id", &D::user1_id, "text", kNotNull)
      .col("user2_id", &D::user2_id, "text", kNotNull)
      .col("created_at", &D::created_at, "datetime", kSetOnInsert)
      .unique("uq_dm_pair", {"user1_id", "user2_id"})
      // Opened by either account (one may open a conversation with a banned one).
      .written_by_itself("user1_id")
      .written_by_itself("user2_id")
      .build();
  return t;
}

// started_at is set by the insert, so the row has to be stored when the call starts, not when it
// ends. ended_at stays NULL until it is written by a later update.
const Table& CallHistory::table() {
  using C = CallHistory;
  static const Table t = TableBuilder<C>("call_histories")
      .col("id", &C::id, "text", kKey)
      .col("dm_id", &C::dm_id, "text", kNotNull)
      .col("caller_id", &C::caller_id, "text", kNotNull)
      .col("callee_id", &C::callee_id, "text", kNotNull)
      .col("status", &C::status, "text", kNotNull)
      .col("started_at", &C::started_at, "datetime", kSetOnInsert)
      .col("ended_at", &C::ended_at, "datetime")
      .index("idx_call_dm", {"dm_id"})
      .build();
  return t;
}

// The second index entry includes its sort direction, so the newest notifications of a user are
// read in order without sorting. read_at is NULL while a notification is unread.
const Table& Notification::table() {
  using N = Notification;
  static const Table t = TableBuilder<N>("notifications")
      .col("id", &N::id, "text", kKey)
      .col("user_id", &N::user_id, "text", kNotNull)
      .col("type", &N::type, "text", kNotNull)
      .col("title", &N::title, "text", kNotNull)
      .col("body", &N::body, "text")
      .col("metadata", &N::metadata, "text")
      .col("read_at", &N::read_at, "datetime")
      .col("created_at", &N::created_at, "datetime", kSetOnInsert)
      .index("idx_notif_user_created", {"user_id", "created_at DESC"})
      .build();
  return t;
}

// channel_id is the whole key, so a channel has one note and a save replaces its text, with no
// earlier text kept here. version starts at 1 and the descriptor does not raise it: the saving
// code must do that. edited_at moves with each write through the record helpers, even if the
// content is the same.
const Table& NoteContent::table() {
  using N = NoteContent;
  static const Table t = TableBuilder<N>("note_contents")
      .col("channel_id", &N::channel_id, "text", kKey)
      .col("content", &N::content, "text")
      .col("edited_by", &N::edited_by, "text")
      .col("edited_at", &N::edited_at, "datetime", kSetOnWrite)
      .col("version", &N::version, "integer", 0, dflt(1))
      .build();
  return t;
}

// One row for each user and channel; the index on user_id finds the entries of a user across
// channels.
const Table& NoteEditor::table() {
  using N = NoteEditor;
  static const Table t = TableBuilder<N>("note_editors")
      .col("channel_id", &N::channel_id, "text", kKey)
      .col("user_id", &N::user_id, "text", kKey)
      .col("created_at", &N::created_at, "datetime", kSetOnInsert)
      .index("idx_note_editors_user", {"user_id"})
      .build();
  return t;
}

// The counterpart of NoteEditor for user groups, so a check of who may edit has to consult both
// tables.
const Table& NoteEditorGroup::table() {
  using N = NoteEditorGroup;
  static const Table t = TableBuilder<N>("note_editor_groups")
      .col("channel_id", &N::channel_id, "text", kKey)
      .col("user_group_id", &N::user_group_id, "text", kKey)
      .col("created_at", &N::created_at, "datetime", kSetOnInsert)
      .build();
  return t;
}

// The table name is spelled wh_ip_publishers although its index says whip. Hand-written SQL must
// use the stored spelling, and changing it here would point the record at another table, without
// the existing rows.
const Table& WHIPPublisher::table() {
  using W = WHIPPublisher;
  static const Table t = TableBuilder<W>("wh_ip_publishers")
      .col("channel_id", &W::channel_id, "text", kKey)
      .col("user_id", &W::user_id, "text", kKey)
      .col("created_at", &W::created_at, "datetime", kSetOnInsert)
      .index("idx_whip_publishers_user", {"user_id"})
      .build();
  return t;
}

// Follows the spelling of wh_ip_publishers and holds user groups in place of single users.
const Table& WHIPPublisherGroup::table() {
  using W = WHIPPublisherGroup;
  static const Table t = TableBuilder<W>("wh_ip_publisher_groups")
      .col("channel_id", &W::channel_id, "text", kKey)
      .col("user_group_id", &W::user_group_id, "text", kKey)
      .col("created_at", &W::created_at, "datetime", kSetOnInsert)
      .build();
  return t;
}

// Keeps the original text in full beside the matched words, so an entry can be judged without the
// message. It uses the same pair of target columns as Message but declares no relation on them, so
// nothing here removes an entry when its channel goes. The two indexes serve searches by user and
// by time.
const Table& BannedWordLog::table() {
  using B = BannedWordLog;
  static const Table t = TableBuilder<B>("banned_word_logs")
      .col("id", &B::id, "integer", kAutoId)
      .col("user_id", &B::user_id, "text", kNotNull)
      .col("target_type", &B::target_type, "text", kNotNull)
      .col("target_id", &B::target_id, "text", kNotNull)
      .col("original_content", &B::original_content, "text", kNotNull)
      .col("matched_words", &B::matched_words, "text", kNotNull)
      .col("action", &B::action, "text", kNotNull)
      .col("created_at", &B::created_at, "datetime", kSetOnInsert)
      .index("idx_bwlog_user", {"user_id"})
      .index("idx_bwlog_time", {"created_at"})
      .build();
  return t;
}

}  // namespace qirova::db
