/*
 * Builds a page of message JSON from the messages table and parses the numbers that ask for one.
 * ReadPage puts the SQL together from the query's filters, then reads the rows, their reactions
 * and their attachments in one read transaction, and shapes them with messageJson afterwards. It
 * uses the limit as given, so a caller passes a client's value through EffectivePageSize first.
 */
#include "chat/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>

#include "common/log.h"
#include "db/attachments.h"
#include "db/reactions.h"
#include "db/record.h"

namespace qirova::chat {
namespace json = boost::json;
namespace {

// The fields stand in the order of ReadPage's SELECT list, because the row callback fills them by
// position. A column added to one must be added at the same place in the other.
struct Row {
  int64_t id = 0;
  std::string target_type, target_id, author_id, client_msg_id, content, attachment_url, url_preview;
  std::optional<int64_t> reply_to_id;
  int64_t is_spoiler = 0;
  std::string created_at;
  std::optional<std::string> edited_at;
};

// Text that does not parse is sent as stored, so one odd timestamp does not fail the page.
std::string secondText(const std::string& stored) {
  auto t = time::parse_rfc3339(stored);
  return t ? time::format_rfc3339(*t) : stored;
}

json::object messageJson(const Row& r, const std::vector<db::AttachmentDTO>* atts,
                         const std::vector<db::ReactionGroup>* reactions) {
  json::object o;
  o.reserve(14);
  o.emplace("id", r.id);
  o.emplace("target_type", r.target_type);
  o.emplace("target_id", r.target_id);
  o.emplace("author_id", r.author_id);
  o.emplace("client_msg_id", r.client_msg_id);
  o.emplace("content", r.content);
  json::array a;
  if (atts)
    for (const auto& x : *atts) a.push_back(db::to_json(x));
  // The first attachment's url; the legacy column when the rows are gone.
  o.emplace("attachment_url", atts ? db::mirror_for_payload(*atts) : std::string());
  o.emplace("attachments", std::move(a));
  o.emplace("url_preview", r.url_preview);
  o.emplace("reactions", reactions ? db::to_json(*reactions) : json::array());
  o.emplace("reply_to_id", r.reply_to_id ? json::value(*r.reply_to_id) : json::value(nullptr));
  o.emplace("is_spoiler", r.is_spoiler);
  o.emplace("created_at", secondText(r.created_at));
  o.emplace("edited_at", r.edited_at ? json::value(secondText(*r.edited_at)) : json::value(nullptr));
  return o;
}

}  // namespace

int64_t EffectivePageSize(std::optional<int64_t> requested) {
  // An out-of-range value is replaced, not clamped: 0 and 101 both give 50, while 1 and 100 pass.
  if (!requested || *requested < 1 || *requested > kMaxPageSize) return kDefaultPageSize;
  return *requested;
}

std::optional<int64_t> ParseID(std::string_view s) {
  // from_chars accepts a leading minus but no plus, so the plus is removed here.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be used up: "12a" stops at the letter and gives nothing, as does a
  // number too large for int64_t.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<Page> ReadPage(db::Db& d, const PageQuery& q) {
  std::string sql =
      "SELECT id, target_type, target_id, author_id, client_msg_id, content, attachment_url, url_preview, "
      "reply_to_id, is_spoiler, created_at, edited_at FROM messages WHERE target_type = ? AND target_id = ?";
  // Each "?" added to the SQL needs its value appended here in the same order, since binding is by
  // position.
  std::vector<db::Value> args{std::string(q.target_type), std::string(q.target_id)};
  if (q.live_only) sql += " AND deleted_at IS NULL";
  if (q.before_id) {
    sql += " AND id < ?";
    args.emplace_back(*q.before_id);
  }
  if (q.after_id) {
    sql += " AND id > ?";
    args.emplace_back(*q.after_id);
  }
  // The sort starts at the cursor so that LIMIT keeps the rows nearest to it: ascending after
  // after_id, descending otherwise.
  sql += q.after_id ? " ORDER BY id ASC LIMIT ?" : " ORDER BY id DESC LIMIT ?";
  // One row more than the page holds shows whether another page exists: with limit 50, a 51st row
  // means yes.
  args.emplace_back(q.limit + 1);

  std::vector<Row> rows;
  Page page;
  std::unordered_map<int64_t, std::vector<db::ReactionGroup>> reactions;
  std::map<int64_t, std::vector<db::AttachmentDTO>> attachments;
  Error failed;
  // One snapshot: rows, their reactions and attachments agree with each other.
  auto st = d.read_transaction([&](db::Tx& tx) -> Status {
    auto r = tx.query_v(sql, args, [&](const db::Row& x) {
      rows.push_back(Row{x.i64(0), x.text(1), x.text(2), x.text(3), x.text(4), x.text(5), x.text(6), x.text(7),
                         x.opt_i64(8), x.i64(9), x.text(10), x.opt_text(11)});
    });
    if (!r) return std::unexpected(Error{"QUERY", r.error().message});
    if (int64_t(rows.size()) > q.limit) {
      // The extra row is the one farthest from the cursor. With limit 2 and rows 9, 8, 7, the page
      // keeps 9 and 8 and next_before_id is 8, so the next request starts at 7.
      rows.resize(size_t(q.limit));
      if (q.after_id) page.next_after_id = rows.back().id;
      else page.next_before_id = rows.back().id;
    }
    // Reversing must follow the trimming above, or the newest row would be dropped and the wrong
    // id used as the cursor.
    if (!q.after_id) std::reverse(rows.begin(), rows.end());
    if (rows.empty()) return {};
    std::vector<int64_t> ids;
    ids.reserve(rows.size());
    for (auto& x : rows) ids.push_back(x.id);
    reactions = db::get_reactions_for_messages(tx, ids);
    auto atts = db::get_attachments_for_messages(tx, ids);
    if (!atts) return std::unexpected(Error{"ATTACHMENTS", atts.error().message});
    attachments = std::move(*atts);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  // The JSON is built from copied rows after the transaction has ended, so the snapshot is not
  // held for it.
  for (const auto& r : rows) {
    auto a = attachments.find(r.id);
    auto g = reactions.find(r.id);
    page.messages.push_back(messageJson(r, a == attachments.end() ? nullptr : &a->second,
                                        g == reactions.end() ? nullptr : &g->second));
  }
  return page;
}

}  // namespace qirova::chat
