/*
 * Describes the database tables behind the forum, page and assistant records. Each table() chains
 * calls on a TableBuilder: col() ties a column name to a struct member through a member pointer
 * and adds an SQL type, flags and a default, then references and indexes follow where needed, and
 * build() yields the Table. The result sits in a function-local static, so it is built on the
 * first call, with thread-safe initialisation, and later calls return the same object. Column
 * names are plain strings, so the compiler cannot notice when one is paired with the wrong member
 * or misspelled in an index.
 */
#include "db/schema_forum_ai.h"

#include "db/record_builder.h"

namespace qirova::db {

using namespace build;

// A forum post wraps a message: message_id is required and unique, so one message can back at most
// one post. The two references differ. The one to channels asks for removal along with the
// channel, while the one to messages names no action, so code that deletes messages should not
// count on this table to clear the post.
const Table& ForumPost::table() {
  using P = ForumPost;
  // Three times are filled in different ways: created_at and last_activity_at are set on insert,
  // updated_at on write. Later activity therefore has to store last_activity_at explicitly, or the
  // post keeps its place in a listing by activity. The DESC indexes suit listings that start with
  // the newest post.
  static const Table t = TableBuilder<P>("forum_posts")
      .col("id", &P::id, "text", kKey)
      .col("message_id", &P::message_id, "integer", kNotNull)
      .col("channel_id", &P::channel_id, "text", kNotNull)
      .col("author_id", &P::author_id, "text", kNotNull)
      .col("title", &P::title, "text", kNotNull)
      .col("summary", &P::summary, "text")
      .col("pinned_at", &P::pinned_at, "datetime")
      .col("sort_order", &P::sort_order, "integer", 0, dflt(0))
      .col("locked", &P::locked, "numeric", 0, dflt(false))
      .col("archived", &P::archived, "numeric", 0, dflt(false))
      .col("reply_count", &P::reply_count, "integer", 0, dflt(0))
      .col("reaction_count", &P::reaction_count, "integer", 0, dflt(0))
      .col("participants_count", &P::participants_count, "integer", 0, dflt(0))
      .col("last_activity_at", &P::last_activity_at, "datetime", kSetOnInsert)
      .col("thematic_id", &P::thematic_id, "text")
      .col("tag", &P::tag, "text")
      .col("deleted_at", &P::deleted_at, "datetime")
      .col("created_at", &P::created_at, "datetime", kSetOnInsert)
      .col("updated_at", &P::updated_at, "datetime", kSetOnWrite)
      .refers("channel_id", "channels", "id", OnGone::Remove)
      .refers("message_id", "messages", "id")
      .written_by("author_id")
      .soft_delete("deleted_at", true)
      .unique("uq_forum_post_message", {"message_id"})
      .index("idx_forum_post_channel", {"channel_id"})
      .index("idx_forum_post_author", {"author_id"})
      .index("idx_forum_post_pinned", {"pinned_at"})
      .index("idx_forum_post_archived", {"archived"})
      .index("idx_forum_post_last_activity", {"last_activity_at DESC"})
      .index("idx_forum_post_thematic", {"thematic_id"})
      .index("idx_forum_post_tag", {"tag"})
      .index("idx_forum_post_deleted", {"deleted_at"})
      .index("idx_forum_post_created", {"created_at DESC"})
      .build();
  // The reference stays valid after the return because the static lives until the program ends.
  return t;
}

// channel_id is the whole key, so a channel has at most one settings row, and that row is declared
// to go when the channel does.
const Table& ForumChannelSettings::table() {
  using S = ForumChannelSettings;
  // The raw string literals hold JSON, so quotes need no escaping, but the text must stay valid
  // for whatever parses the column. By default posting has mode "all" with empty lists, and there
  // are no forum admins. The limits default to 60, 50 and 10, while the struct members start at 0,
  // so a fresh struct does not show the values the columns fall back to.
  static const Table t = TableBuilder<S>("forum_channel_settings")
      .col("channel_id", &S::channel_id, "text", kKey)
      .col("who_can_post", &S::who_can_post, "text", 0, dflt(R"({"mode":"all","members":[],"groups":[]})"))
      .col("forum_admins", &S::forum_admins, "text", 0, dflt(R"({"members":[],"groups":[]})"))
      .col("rate_limit_per_user_interval_sec", &S::rate_limit_per_user_interval_sec, "integer", 0, dflt(60))
      .col("rate_limit_per_user_daily_max", &S::rate_limit_per_user_daily_max, "integer", 0, dflt(50))
      .col("rate_limit_per_channel_per_min_max", &S::rate_limit_per_channel_per_min_max, "integer", 0, dflt(10))
      .col("reaction_only_when_denied", &S::reaction_only_when_denied, "numeric", 0, dflt(false))
      .col("updated_at", &S::updated_at, "datetime", kSetOnWrite)
      .refers("channel_id", "channels", "id", OnGone::Remove)
      .build();
  return t;
}

// The key is the pair of date and channel_id_hash, so three posts under one hash on one day belong
// in a single row with post_count 3, not in three rows.
const Table& ForumPostCountDaily::table() {
  using F = ForumPostCountDaily;
  // The channel is stored only as a hash, which cannot serve as a reference to channels.id, so no
  // refers() ties these counts to the life of a channel.
  static const Table t = TableBuilder<F>("forum_post_count_dailies")
      .col("date", &F::date, "text", kKey)
      .col("channel_id_hash", &F::channel_id_hash, "text", kKey)
      .col("post_count", &F::post_count, "integer", 0, dflt(0))
      .col("created_at", &F::created_at, "datetime", kSetOnInsert)
      .build();
  return t;
}

// The slug is unique beside the id key, so saving a second page with a slug already in use
// violates idx_pages_slug and the caller must expect that failure.
const Table& Page::table() {
  using P = Page;
  static const Table t = TableBuilder<P>("pages")
      .col("id", &P::id, "text", kKey)
      .col("slug", &P::slug, "text", kNotNull)
      .col("title", &P::title, "text", kNotNull)
      .col("description", &P::description, "text")
      .col("thumbnail_url", &P::thumbnail_url, "text")
      .col("external_access", &P::external_access, "integer", 0, dflt(0))
      .col("size_bytes", &P::size_bytes, "integer", 0, dflt(0))
      .col("file_count", &P::file_count, "integer", 0, dflt(0))
      .col("created_by", &P::created_by, "text", kNotNull)
      .col("created_at", &P::created_at, "datetime", kSetOnInsert)
      .col("updated_by", &P::updated_by, "text")
      .col("updated_at", &P::updated_at, "datetime", kSetOnWrite)
      .unique("idx_pages_slug", {"slug"})
      .build();
  return t;
}

// One row holds one page's views for one day, with internal and external views counted apart; the
// day's total is the sum of the two columns.
const Table& PageViewDaily::table() {
  using P = PageViewDaily;
  // The key starts with page_id, so the days of one page lie together in it. The zero-padded date
  // text sorts in calendar order, month "09" before "10", which lets a range of days be compared
  // as strings.
  static const Table t = TableBuilder<P>("page_view_dailies")
      .col("page_id", &P::page_id, "text", kKey)
      .col("date", &P::date, "text", kKey)
      .col("pv_internal", &P::pv_internal, "integer", 0, dflt(0))
      .col("pv_external", &P::pv_external, "integer", 0, dflt(0))
      .build();
  return t;
}

// turn_id has no kNotNull, so a tool run can be logged without belonging to a turn; user_id and
// tool_name are required either way.
const Table& AIToolLog::table() {
  using L = AIToolLog;
  static const Table t = TableBuilder<L>("ai_tool_logs")
      .col("id", &L::id, "integer", kAutoId)
      .col("user_id", &L::user_id, "text", kNotNull)
      .col("tool_name", &L::tool_name, "text", kNotNull)
      .col("args", &L::args, "text")
      .col("result", &L::result, "text")
      .col("duration_ms", &L::duration_ms, "integer", 0, dflt(0))
      .col("created_at", &L::created_at, "datetime", kSetOnInsert)
      .col("turn_id", &L::turn_id, "integer")
      .index("idx_aitool_user", {"user_id"})
      .index("idx_aitool_name", {"tool_name"})
      .index("idx_aitool_time", {"created_at"})
      .index("idx_aitool_turn", {"turn_id"})
      .build();
  return t;
}

// A turn is the parent record that AICall and AIToolLog rows point to by turn_id. Its id comes
// from kAutoId, so the turn has to be inserted before rows that carry its number can be written.
const Table& AITurn::table() {
  using T = AITurn;
  // JsonMode::Never keeps dm_id out of the JSON form while the column is still stored. cost_usd
  // has no default, unlike the counters around it, so an unset cost stays null and does not turn
  // into 0.
  static const Table t = TableBuilder<T>("ai_turns")
      .col("id", &T::id, "integer", kAutoId)
      .col("user_id", &T::user_id, "text", kNotNull)
      .col("dm_id", &T::dm_id, "text", 0, JsonMode::Never)
      .col("provider", &T::provider, "text")
      .col("model", &T::model, "text")
      .col("status", &T::status, "text", kNotNull)
      .col("error_code", &T::error_code, "integer", 0, dflt(0))
      .col("error_message", &T::error_message, "text")
      .col("llm_calls", &T::llm_calls, "integer", 0, dflt(0))
      .col("tool_calls", &T::tool_calls, "integer", 0, dflt(0))
      .col("input_tokens", &T::input_tokens, "integer", 0, dflt(0))
      .col("output_tokens", &T::output_tokens, "integer", 0, dflt(0))
      .col("cost_usd", &T::cost_usd, "real")
      .col("duration_ms", &T::duration_ms, "integer", 0, dflt(0))
      .col("created_at", &T::created_at, "datetime", kSetOnInsert)
      .col("finished_at", &T::finished_at, "datetime")
      .index("idx_aiturn_user", {"user_id"})
      .index("idx_aiturn_status", {"status"})
      .index("idx_aiturn_time", {"created_at"})
      .build();
  return t;
}

// One turn can own many calls: the index on turn_id is not unique, and seq is stored with each
// call to tell them apart within the turn.
const Table& AICall::table() {
  using C = AICall;
  // The link to ai_turns is a plain indexed number without refers(), so code that deletes turns
  // has to deal with their calls itself.
  static const Table t = TableBuilder<C>("ai_calls")
      .col("id", &C::id, "integer", kAutoId)
      .col("turn_id", &C::turn_id, "integer", kNotNull)
      .col("seq", &C::seq, "integer", kNotNull)
      .col("model", &C::model, "text")
      .col("model_returned", &C::model_returned, "text")
      .col("upstream", &C::upstream, "text")
      .col("response_id", &C::response_id, "text")
      .col("status", &C::status, "text", kNotNull)
      .col("error_code", &C::error_code, "integer", 0, dflt(0))
      .col("error_message", &C::error_message, "text")
      .col("finish_reason", &C::finish_reason, "text")
      .col("input_tokens", &C::input_tokens, "integer", 0, dflt(0))
      .col("output_tokens", &C::output_tokens, "integer", 0, dflt(0))
      .col("cached_tokens", &C::cached_tokens, "integer", 0, dflt(0))
      .col("reasoning_tokens", &C::reasoning_tokens, "integer", 0, dflt(0))
      .col("cost_usd", &C::cost_usd, "real")
      .col("latency_ms", &C::latency_ms, "integer", 0, dflt(0))
      .col("created_at", &C::created_at, "datetime", kSetOnInsert)
      .index("idx_aicall_turn", {"turn_id"})
      .build();
  return t;
}

// Four columns form the key, so a user who works with two models of one provider on the same day
// gets two rows, and a daily total per user has to sum over provider and model.
const Table& AIUsageDaily::table() {
  using U = AIUsageDaily;
  // The counters and the cost default to zero, so a new row can be added to straight away. Here
  // cost_usd is a plain double with default 0.0, unlike the nullable cost of a turn or call, so a
  // missing cost cannot be told from a zero one by this column alone.
  static const Table t = TableBuilder<U>("ai_usage_dailies")
      .col("date", &U::date, "text", kKey)
      .col("user_id", &U::user_id, "text", kKey)
      .col("provider", &U::provider, "text", kKey)
      .col("model", &U::model, "text", kKey)
      .col("turns", &U::turns, "integer", 0, dflt(0))
      .col("error_turns", &U::error_turns, "integer", 0, dflt(0))
      .col("blocked_turns", &U::blocked_turns, "integer", 0, dflt(0))
      .col("llm_calls", &U::llm_calls, "integer", 0, dflt(0))
      .col("tool_calls", &U::tool_calls, "integer", 0, dflt(0))
      .col("input_tokens", &U::input_tokens, "integer", 0, dflt(0))
      .col("output_tokens", &U::output_tokens, "integer", 0, dflt(0))
      .col("cost_usd", &U::cost_usd, "real", 0, dflt(0.0))
      .col("cost_turns", &U::cost_turns, "integer", 0, dflt(0))
      .build();
  return t;
}

}  // namespace qirova::db
