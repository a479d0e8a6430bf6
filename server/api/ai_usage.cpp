// What the assistant did (the reads are aiusage/): the turn list, one turn, the
// tool-call log, the summary and the CSV export. The routes read the query and answer.
#include <boost/json.hpp>

#include "aiusage/export.h"
#include "aiusage/reads.h"
#include "aiusage/summary.h"
#include "api/admin_routes.h"
#include "api/ai_admin.h"

namespace qirova::api {
namespace json = boost::json;
namespace {

// A query parameter, empty when absent.
std::string q(const http::Ctx& ctx, std::string_view name) { return ctx.query(name).value_or(""); }

// The members are filled by position and all come from text parameters, so their order must match
// Filter's declaration; two swapped entries would still compile. An absent parameter arrives as an
// empty string.
aiusage::Filter filter(const http::Ctx& ctx) {
  return aiusage::Filter{q(ctx, "from"), q(ctx, "to"), q(ctx, "user_id"), q(ctx, "provider"), q(ctx, "model"),
                         q(ctx, "status")};
}

void answer(http::Ctx& ctx, const admin::Outcome<json::object>& r) {
  if (!r) return AnswerRefusal(ctx, r.error());
  ctx.json(200, *r);
}

// The export's pieces as the answer's body.
class ExportBody final : public http::BodySource {
 public:
  // Shared ownership keeps the export alive for as long as the answer still pulls pieces, which
  // can outlast the handler call that started it.
  explicit ExportBody(std::shared_ptr<aiusage::UsageExport> e) : e_(std::move(e)) {}
  Result<bool> next(std::string& out) override { return e_->next(out); }

 private:
  std::shared_ptr<aiusage::UsageExport> e_;
};

}  // namespace

http::HandlerFn ListAIUsageTurnsHandler(db::Db* db) {
  return [db](http::Ctx& ctx) {
    answer(ctx, aiusage::ListTurns(*db, AdminActor(ctx), filter(ctx), {q(ctx, "limit"), q(ctx, "before_id")}));
  };
}

http::HandlerFn GetAIUsageTurnHandler(db::Db* db) {
  return [db](http::Ctx& ctx) { answer(ctx, aiusage::GetTurn(*db, AdminActor(ctx), ctx.param("id"))); };
}

http::HandlerFn GetAIToolLogsHandler(db::Db* db) {
  return [db](http::Ctx& ctx) {
    // Just the exact text "1" turns legacy on; "true" or an absent parameter leaves it false.
    aiusage::ToolLogQuery query{.limit = q(ctx, "limit"), .tool = q(ctx, "tool"), .legacy = q(ctx, "legacy") == "1"};
    answer(ctx, aiusage::ListToolLogs(*db, AdminActor(ctx), query));
  };
}

http::HandlerFn GetAIUsageSummaryHandler(db::Db* db) {
  // Built once when the handler is made and captured by pointer, so requests share it. Built
  // inside the lambda, it would start empty on each request.
  auto cache = std::make_shared<aiusage::SummaryCache>(*db);
  return [db, cache](http::Ctx& ctx) {
    // ReadSummary hands back finished JSON text, which is sent as it is instead of being parsed
    // and serialized again.
    auto text = aiusage::ReadSummary(*cache, *db, AdminActor(ctx), filter(ctx));
    if (!text) return AnswerRefusal(ctx, text.error());
    ctx.json_raw(200, std::move(*text));
  };
}

http::HandlerFn ExportAIUsageHandler(db::Db* db) {
  return [db](http::Ctx& ctx) {
    auto f = filter(ctx);
    auto csv = aiusage::StartExport(db, AdminActor(ctx), f);
    if (!csv) return AnswerRefusal(ctx, csv.error());
    // Headers have to be set before ctx.stream begins the answer.
    if ((*csv)->truncated()) ctx.res.headers.set("X-Export-Truncated", std::to_string(aiusage::kExportCap));
    std::string name = "ai-usage";
    // Each given bound adds a dash and its text: from "A" and to "B" give ai-usage-A-B.csv, to "B"
    // alone gives ai-usage-B.csv.
    if (!f.from.empty()) name += "-" + f.from;
    if (!f.to.empty()) name += "-" + f.to;
    ctx.res.headers.set("Content-Disposition", "attachment; filename=\"" + name + ".csv\"");
    ctx.stream(200, "text/csv; charset=utf-8", std::make_shared<ExportBody>(std::move(*csv)));
  };
}

}  // namespace qirova::api
