#include "api/channel_reorder.h"

#include <boost/json.hpp>
#include <optional>

#include "api/channel_groups.h"
#include "api/group_visibility.h"
#include "api/page_exposure.h"
#include "api/reorder_checks.h"
#include "audit/audit.h"
#include "common/log.h"
#include "db/record.h"
#include "hooks/hooks.h"
#include "http/redact.h"
#include "perm/access.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "ws/visibility.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

json::value err_value(const Error& e) { return json::value(e.message); }

struct ReorderBody {
  std::vector<std::string> ids;
  std::string group_id;
};

std::optional<ReorderBody> bind(const http::Ctx& ctx) {
  auto v = ctx.body_json();
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->as_object();
  auto ids = textList(o, "channel_ids");
  if (!ids) return std::nullopt;
  ReorderBody b{std::move(*ids), {}};
  if (auto* g = o.if_contains("group_id"); g && !g->is_null()) {
    if (!g->is_string()) return std::nullopt;
    b.group_id = g->get_string();
  }
  return b;
}

// Validation, the page-key check, the position and group writes and the audit row.
Status write_order(db::Tx& tx, const ReorderBody& b, const http::Ctx& ctx, ReorderCheck& check, int64_t& changed) {
  check = validateReorderChannelIDs(tx, b.ids, b.group_id);
  if (check.status) return fail("reorder ids rejected");
  if (!b.ids.empty()) {
    int64_t moving_pages = 0;
    for (const auto& id : b.ids) {
      auto n = tx.scalar_int("SELECT COUNT(*) FROM channels WHERE id = ? AND type = 'page' AND group_id != ?", id,
                             b.group_id);
      if (!n) return std::unexpected(n.error());
      moving_pages += n->value_or(0);
    }
    if (moving_pages > 0)
      if (auto st = requirePageExposureKey(tx, ctx.user_id); !st) return st;
  }
  for (size_t i = 0; i < b.ids.size(); ++i) {
    auto r = tx.exec("UPDATE channels SET position = ?1, group_id = ?2 WHERE id = ?3 AND (position != ?1 OR group_id != ?2)",
                     int64_t(i), b.group_id, b.ids[i]);
    if (!r) return std::unexpected(r.error());
    changed += *r;
  }
  if (changed == 0) return {};
  return audit::write_audit_log_tx(tx, ctx.user_id, "reorder_channels", "channel", "",
                                   "changed: " + std::to_string(changed) + "; group_id: " + b.group_id, ctx.client_ip);
}

// The channels that change group, snapshotted before the write; nullopt when none.
std::optional<ws::ChannelAudience> snapshot_movers(http::Ctx& ctx, db::Db& db, const ReorderBody& b, bool& read_failed) {
  if (b.ids.empty()) return std::nullopt;
  auto rows = ws::channelsByIDs(db, b.ids);
  if (!rows) {
    http::LogWithReq(&ctx, log::Level::Error, "[channel] reorder read failed", log::Attr{"error", err_value(rows.error())});
    read_failed = true;
    return std::nullopt;
  }
  std::vector<db::Channel> movers;
  for (auto& c : *rows)
    if (c.group_id != b.group_id) movers.push_back(std::move(c));
  if (movers.empty()) return std::nullopt;
  return ws::SnapshotChannelAudience(db, movers);
}

}  // namespace

http::HandlerFn ReorderChannelsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto body = bind(ctx);
    if (!body) return ctx.error(400, "BAD_REQUEST", "channel_ids is required");
    std::lock_guard lk(reorderMutex());
    bool read_failed = false;
    auto audience = snapshot_movers(ctx, db, *body, read_failed);
    struct VoiceOnExit {
      bool on;
      ~VoiceOnExit() {
        if (on) hooks::RecheckVoiceAccess();
      }
    } voice{read_failed};

    ReorderCheck check;
    int64_t changed = 0;
    auto st = db.transaction([&](db::Tx& tx) -> Status { return write_order(tx, *body, ctx, check, changed); });
    if (check.status) return ctx.error(check.status, reorderErrCode(check.status), check.message);
    if (!st) {
      if (isPageExposureRefusal(st.error()))
        return ctx.error(403, "FORBIDDEN", kPageExposureMessage, json::object{{"permission", perm::kManageContent}});
      http::LogWithReq(&ctx, log::Level::Error, "[channel] reorder failed", log::Attr{"error", err_value(st.error())});
      return ctx.error(500, "INTERNAL_ERROR", "Failed to reorder channels");
    }
    if (changed > 0) hooks::RecheckVoiceAccess();
    if (audience) audience->RequestVoiceRecheck();

    // The order is stored: from here on the answer is 200.
    auto list = db::select<db::Channel>(db, "ORDER BY position ASC, rowid ASC");
    if (!list) {
      http::LogWithReq(&ctx, log::Level::Error, "[channel] list read for broadcast failed",
                       log::Attr{"error", err_value(list.error())});
      return ctx.json(200, json::object{});
    }
    auto vis = ws::LoadChannelVisibility(db);
    if (!vis) {
      http::LogWithReq(&ctx, log::Level::Error, "[channel] visibility snapshot failed; reorder broadcast dropped",
                       log::Attr{"error", err_value(vis.error())});
      return ctx.json(200, json::object{});
    }
    if (audience) {
      std::vector<db::Channel> moved;
      for (const auto& c : *list)
        if (audience->rows.contains(c.id)) moved.push_back(c);
      audience->Broadcast(moved);
    }
    broadcastChannelList(*list, *vis);
    auto admin = perm::IsServerAdmin(ctx.user_id);
    if (!admin) {
      http::LogWithReq(&ctx, log::Level::Error, "[channel] admin check failed",
                       log::Attr{"user_id", json::value(ctx.user_id)}, log::Attr{"error", err_value(admin.error())});
      return ctx.json(200, json::object{});
    }
    json::array out;
    for (const auto& c : vis->Filter(ctx.user_id, *admin, *list)) out.emplace_back(db::to_json(c));
    ctx.json(200, json::object{{"channels", std::move(out)}});
  };
}

void register_channel_reorder_route(http::Group& api, db::Db& db) {
  api.put("/channels/reorder", perm::RequirePermission(perm::kManageChannels), ReorderChannelsHandler(db));
}

}  // namespace qirova::api
