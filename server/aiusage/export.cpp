#include "aiusage/export.h"

#include <boost/json.hpp>

#include <charconv>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qirova::aiusage {
namespace json = boost::json;

std::string csvSafe(std::string_view s) {
  if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r'))
    return "'" + std::string(s);
  return std::string(s);
}

namespace {
// One CSV field: quoted when it holds a comma, a quote or a line break.
void csvField(std::string& out, std::string_view v) {
  if (v.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += v;
    return;
  }
  out += '"';
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Plain decimal with the shortest digits that read back the same; never an exponent.
std::string plainCost(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, p) : std::string();
}
}  // namespace

namespace {
constexpr int64_t kExportBatch = 500;  // rows per piece (about 40 KB of CSV)

// The export's CSV, made while the client takes it: a batch of rows per piece, read by
// id downwards between two bounds fixed before the first byte (so the truncation header
// is known up front and rows stored meanwhile do not shift the set). No statement stays
// open between pieces, so a client that leaves only drops this object.
class ExportCsv final : public UsageExport {
 public:
  ExportCsv(db::Db* db, std::string where, std::vector<db::Value> args)
      : db_(db), where_(std::move(where)), args_(std::move(args)) {}

  // Before the answer: the bounds (one read of at most cap + 1 ids), then the header
  // line and the first batch. A failure here is answered like any failed query.
  Status prepare() {
    std::vector<int64_t> ids;
    std::vector<db::Value> a = args_;
    a.emplace_back(kExportCap + 1);
    auto st = db_->query_v("SELECT id FROM ai_turns WHERE " + where_ + " ORDER BY id DESC LIMIT ?", a,
                           [&](const db::Row& r) { ids.push_back(r.i64(0)); });
    if (!st) return st;
    truncated_ = int64_t(ids.size()) > kExportCap;
    left_ = std::min<int64_t>(int64_t(ids.size()), kExportCap);
    if (!ids.empty()) {
      before_ = ids.front() + 1;
      floor_ = truncated_ ? ids.back() : ids.back() - 1;
    }
    first_ = "\xEF\xBB\xBF";
    first_ += "time_utc,user_id,username,nickname,provider,model,status,error_code,error_message,llm_calls,tool_calls,"
              "input_tokens,output_tokens,cost_usd,duration_ms\n";
    return batch(first_);
  }
  bool truncated() const override { return truncated_; }

  Result<bool> next(std::string& out) override {
    if (!first_.empty()) {
      out.swap(first_);
      first_.clear();
      return left_ > 0;
    }
    if (left_ <= 0) return false;
    if (auto st = batch(out); !st) return std::unexpected(st.error());
    return left_ > 0;
  }

 private:
  struct Row {
    int64_t id;
    std::string created, user, provider, model, status, error_message;
    int64_t error_code, llm, tools, in, out, duration;
    std::optional<double> cost;
  };

  // The next rows below before_ as CSV lines; left_ drops to 0 once the set is done.
  Status batch(std::string& out) {
    if (left_ <= 0) return {};
    std::vector<db::Value> a = args_;
    a.emplace_back(before_);
    a.emplace_back(floor_);
    const int64_t want = std::min(left_, kExportBatch);
    a.emplace_back(want);
    std::vector<Row> rows;
    auto st = db_->query_v(
        "SELECT id, created_at, user_id, provider, model, status, error_code, error_message, llm_calls, tool_calls, "
        "input_tokens, output_tokens, cost_usd, duration_ms FROM ai_turns WHERE " +
            where_ + " AND id < ? AND id > ? ORDER BY id DESC LIMIT ?",
        a, [&](const db::Row& r) {
          rows.push_back(Row{r.i64(0), StoredTime(r.text_view(1)), r.text(2), r.text(3), r.text(4), r.text(5), r.text(7),
                             r.i64(6), r.i64(8), r.i64(9), r.i64(10), r.i64(11), r.i64(13),
                             r.is_null(12) ? std::nullopt : std::optional<double>(r.f64(12))});
        });
    if (!st) return st;
    left_ = int64_t(rows.size()) < want ? 0 : left_ - want;
    if (rows.empty()) return {};
    before_ = rows.back().id;
    lookUpUsers(rows);
    for (const auto& r : rows) writeRow(out, r);
    return {};
  }

  // Names of the batch's users not seen in an earlier batch.
  void lookUpUsers(const std::vector<Row>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows)
      if (!users_.contains(r.user)) NoteUser(ids, r.user);
    if (ids.empty()) return;
    json::object found = UsersByID(*db_, ids);
    for (auto& id : ids) {
      auto& u = users_[id];
      if (const json::value* v = found.if_contains(id)) {
        u.first = std::string(v->at("username").as_string());
        u.second = std::string(v->at("nickname").as_string());
      }
    }
  }

  void writeRow(std::string& out, const Row& r) {
    const auto& u = users_[r.user];
    const std::string cells[] = {r.created, r.user, csvSafe(u.first), csvSafe(u.second), r.provider, csvSafe(r.model),
                                 r.status, r.error_code ? std::to_string(r.error_code) : "",
                                 csvSafe(r.error_message), std::to_string(r.llm), std::to_string(r.tools),
                                 std::to_string(r.in), std::to_string(r.out), r.cost ? plainCost(*r.cost) : "",
                                 std::to_string(r.duration)};
    for (size_t i = 0; i < std::size(cells); ++i) {
      if (i) out += ',';
      csvField(out, cells[i]);
    }
    out += '\n';
  }

  db::Db* db_;
  std::string where_;
  std::vector<db::Value> args_;
  int64_t before_ = 0, floor_ = 0, left_ = kExportCap;
  bool truncated_ = false;
  std::string first_;
  std::unordered_map<std::string, std::pair<std::string, std::string>> users_;  // username, nickname
};
}  // namespace

admin::Outcome<std::shared_ptr<UsageExport>> StartExport(db::Db* db, const admin::Actor& actor, const Filter& f) {
  if (auto ok = CheckFilter(f); !ok) return std::unexpected(ok.error());
  std::string where = "1 = 1";
  std::vector<db::Value> args;
  ApplyToTurns(f, where, args);
  auto csv = std::make_shared<ExportCsv>(db, std::move(where), std::move(args));
  if (auto st = csv->prepare(); !st) return std::unexpected(QueryFailed(actor, st.error()));
  return csv;
}

}  // namespace qirova::aiusage
