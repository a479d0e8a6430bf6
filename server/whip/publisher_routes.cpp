// Who may read a channel's ingest credentials: the token's regeneration, the credentials
// themselves, and the channel's publisher and publisher-group lists. The lists only decide
// who may read the token; replacing the token ends a live push.
#include <boost/json.hpp>

#include "audit/audit.h"
#include "common/crypto.h"
#include "common/log.h"
#include "db/channel_settings.h"
#include "db/record.h"
#include "db/schema_channels.h"
#include "hooks/hooks.h"
#include "http/redact.h"
#include "http/router.h"
#include "perm/access.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "whip/routes.h"
#include "ws/visibility.h"

namespace qirova::whip {
namespace json = boost::json;

namespace {

// Carries "no such channel" out of the transaction; the handler maps it to a 404 and does not send
// this code.
constexpr std::string_view kNoChannel = "NO_CHANNEL";

// These routes answer {"error": {code, message}} without details.
void refuse(http::Ctx& ctx, int status, std::string_view code, std::string_view message) {
  ctx.json(status, json::object{{"error", json::object{{"code", code}, {"message", message}}}});
}

// Puts the cause in the server log; the callers answer the client with a fixed text instead.
void logFailure(http::Ctx& ctx, std::string_view what, const Error& e) {
  http::LogWithReq(&ctx, log::Level::Error, what, log::Attr{"error", json::string(e.message)});
}

// A body that is not JSON, not an object, or lacks a string under the key gives an empty string,
// which the add handler turns into its 400.
std::string bodyString(http::Ctx& ctx, std::string_view key) {
  auto body = ctx.body_json();
  if (!body || !body->is_object()) return {};
  auto* v = body->as_object().if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// What a publisher kind differs in: table record, body key, audit names and event actions.
template <class R>
struct Kind;
template <>
struct Kind<db::WHIPPublisher> {
  // key does triple duty: the field read from the body, the column in the DELETE statement and the
  // field in the event. Changing it changes all three.
  static constexpr std::string_view key = "user_id", target = "user", add = "add_whip_publisher",
                                    remove = "remove_whip_publisher", add_action = "add_user",
                                    remove_action = "remove_user", required = "user_id is required",
                                    add_failed = "Failed to add WHIP publisher",
                                    remove_failed = "Failed to remove WHIP publisher", path_param = "user_id";
  // Returns a reference, so the add handler can fill in the id and read it back through the same
  // call.
  static std::string& id(db::WHIPPublisher& r) { return r.user_id; }
};
template <>
struct Kind<db::WHIPPublisherGroup> {
  // Here path_param and key differ: the route names its segment group_id, while the body, column
  // and event use user_group_id.
  static constexpr std::string_view key = "user_group_id", target = "user_group", add = "add_whip_publisher_group",
                                    remove = "remove_whip_publisher_group", add_action = "add_group",
                                    remove_action = "remove_group", required = "user_group_id is required",
                                    add_failed = "Failed to add WHIP publisher group",
                                    remove_failed = "Failed to remove WHIP publisher group", path_param = "group_id";
  static std::string& id(db::WHIPPublisherGroup& r) { return r.user_group_id; }
};

// CHANNEL_UPDATE to the channel's viewers; a channel that cannot be read gets none.
template <class R>
void announce(db::Db& db, const std::string& channel, std::string_view action, const std::string& id) {
  // The id travels under the kind's own key: adding a user sends action "add_user" with user_id,
  // adding a group "add_group" with user_group_id.
  ws::BroadcastChannelToViewersByID(db, "CHANNEL_UPDATE", channel,
                                    json::object{{"channel_id", channel},
                                                 {"type", "whip_publishers_change"},
                                                 {"action", action},
                                                 {Kind<R>::key, id}});
}

}  // namespace

// Writes the new token and its audit row in one transaction, then ends the live push. The order
// matters: if the push were stopped before the commit, its client could connect again with the old
// token in between.
http::HandlerFn RegenerateWHIPTokenHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    const std::string channel(ctx.param("id"));
    const std::string token = crypto::uuid_v4();
    auto st = db.transaction([&](db::Tx& tx) -> Status {
      // Counted inside the transaction that writes the token, so the check and the write see the
      // same state. A count of 0 leaves with kNoChannel before anything is written.
      auto n = tx.scalar_int("SELECT COUNT(*) FROM channels WHERE id = ?", channel);
      if (!n) return std::unexpected(n.error());
      if (n->value_or(0) == 0) return std::unexpected(Error{std::string(kNoChannel), "channel not found"});
      // One statement serves both a channel's first token and a replacement.
      auto w = tx.exec("INSERT OR REPLACE INTO channel_settings (channel_id, key, value) VALUES (?, 'whip_token', ?)",
                       channel, token);
      if (!w) return std::unexpected(w.error());
      // The token itself never reaches the audit log.
      return audit::write_audit_log_tx(tx, ctx.user_id, "regenerate_whip_token", "channel", channel, "", ctx.client_ip);
    });
    if (!st) {
      if (st.error().code == kNoChannel) return refuse(ctx, 404, "NOT_FOUND", "Channel not found");
      logFailure(ctx, "[whip] token regeneration failed", st.error());
      return refuse(ctx, 500, "INTERNAL_ERROR", "Failed to regenerate token");
    }
    // A live push used the old token: it ends now.
    hooks::StopChannelWHIP(channel);
    ctx.json(200, json::object{{"whip_token", token}});
  };
}

// Sits behind no manage-channels gate, unlike the other routes here: CanPublishWHIP decides for
// this user and this channel, so a publisher need not be a channel manager.
http::HandlerFn GetWHIPCredentialsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto c = db::find<db::Channel>(db, std::string(ctx.param("id")));
    // A failed read and an absent row both end here, which makes the double dereference below
    // valid.
    if (!c || !*c) return refuse(ctx, 404, "NOT_FOUND", "Channel not found");
    const std::string& channel = (*c)->id;
    auto may = perm::CanPublishWHIP(ctx.user_id, channel);
    // An error means the permission could not be worked out (500); a false value means it was
    // worked out and denied (403).
    if (!may) {
      logFailure(ctx, "[whip] publish check failed", may.error());
      return refuse(ctx, 500, "INTERNAL_ERROR", "Failed to check permission");
    }
    if (!*may) return refuse(ctx, 403, "FORBIDDEN", "Not allowed to publish WHIP on this channel");
    // The path has no host, so the client adds the server's own: channel "c1" gives "/whip/c1".
    ctx.json(200, json::object{{"channel_id", channel},
                               {"path", "/whip/" + channel},
                               {"token", db::GetChannelSettingOrDefault(db, channel, "whip_token")},
                               {"display_name", db::GetChannelSettingOrDefault(db, channel, "whip_display_name")}});
  };
}

http::HandlerFn ListWHIPPublishersHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    const std::string channel(ctx.param("id"));
    auto users = db::select<db::WHIPPublisher>(db, "WHERE channel_id = ?", channel);
    auto groups = db::select<db::WHIPPublisherGroup>(db, "WHERE channel_id = ?", channel);
    // Both lists must be read for an answer: one failure refuses the whole request instead of
    // showing a list as empty. If both failed, the users' error is the one logged.
    if (!users || !groups) {
      logFailure(ctx, "[whip] publisher list read failed", !users ? users.error() : groups.error());
      return refuse(ctx, 500, "INTERNAL_ERROR", "Failed to list WHIP publishers");
    }
    json::array u, g;
    for (auto& r : *users) u.push_back(db::to_json(r));
    for (auto& r : *groups) g.push_back(db::to_json(r));
    ctx.json(200, json::object{{"publishers", std::move(u)}, {"publisher_groups", std::move(g)}});
  };
}

// Adding twice answers the stored row (its first created_at) and audits once.
template <class R>
http::HandlerFn AddPublisherHandler(db::Db& db) {
  // Looks for the pair, inserts and audits it if it is new, then announces it. K supplies what
  // differs between users and groups, so a change here affects both routes.
  return [&db](http::Ctx& ctx) {
    using K = Kind<R>;
    R row;
    row.channel_id = std::string(ctx.param("id"));
    K::id(row) = bodyString(ctx, K::key);
    // Refused before the transaction opens, so no row with an empty id is stored.
    if (K::id(row).empty()) return refuse(ctx, 400, "BAD_REQUEST", K::required);
    auto st = db.transaction([&](db::Tx& tx) -> Status {
      // The lookup shares the transaction with the insert, so a pair that is already there is
      // found instead of being inserted again.
      auto existing = db::find<R>(tx, row.channel_id, K::id(row));
      if (!existing) return std::unexpected(existing.error());
      if (*existing) {
        // row now holds the stored record, which the event and the answer below both use.
        // Returning success here skips the insert and the audit entry.
        row = std::move(**existing);
        return {};
      }
      if (auto ins = db::insert(tx, row); !ins) return ins;
      return audit::write_audit_log_tx(tx, ctx.user_id, K::add, K::target, K::id(row), "channel_id: " + row.channel_id,
                                       ctx.client_ip);
    });
    if (!st) {
      logFailure(ctx, "[whip] publisher add failed", st.error());
      return refuse(ctx, 500, "INTERNAL_ERROR", K::add_failed);
    }
    // Sent after the transaction, so a viewer who reloads the list on this event finds the row. A
    // repeated add is announced as well.
    announce<R>(db, row.channel_id, K::add_action, K::id(row));
    ctx.json(200, db::to_json(row));
  };
}

template <class R>
http::HandlerFn RemovePublisherHandler(db::Db& db) {
  // Deletes one pair, audits it if it was there, and announces the removal.
  return [&db](http::Ctx& ctx) {
    using K = Kind<R>;
    const std::string channel(ctx.param("id"));
    const std::string id(ctx.param(K::path_param));
    // Only the table and column names, fixed by the record type, are joined into the text; the ids
    // from the path are bound as parameters. For a group the last condition reads "user_group_id =
    // ?".
    const std::string sql = "DELETE FROM " + R::table().name + " WHERE channel_id = ? AND " + std::string(K::key) + " = ?";
    auto st = db.transaction([&](db::Tx& tx) -> Status {
      auto n = tx.exec(sql, channel, id);
      if (!n) return std::unexpected(n.error());
      // Removing a pair that is not there is a success without an audit entry; the event and the
      // 204 still follow.
      if (*n == 0) return {};
      return audit::write_audit_log_tx(tx, ctx.user_id, K::remove, K::target, id, "channel_id: " + channel, ctx.client_ip);
    });
    if (!st) {
      logFailure(ctx, "[whip] publisher remove failed", st.error());
      return refuse(ctx, 500, "INTERNAL_ERROR", K::remove_failed);
    }
    announce<R>(db, channel, K::remove_action, id);
    ctx.status_only(204);
  };
}

void register_publisher_routes(http::Group& api, db::Db& db) {
  // Builds a fresh gate for each route; every route below but whip-credentials takes one.
  auto manage = [] { return perm::RequirePermission(perm::kManageChannels); };
  api.post("/channels/:id/whip-token", manage(), RegenerateWHIPTokenHandler(db));
  api.get("/channels/:id/whip-credentials", GetWHIPCredentialsHandler(db));
  api.get("/channels/:id/whip-publishers", manage(), ListWHIPPublishersHandler(db));
  api.post("/channels/:id/whip-publishers", manage(), AddPublisherHandler<db::WHIPPublisher>(db));
  // The segment name must equal the kind's path_param, here user_id and group_id for groups,
  // because the handler looks the id up by that name.
  api.del("/channels/:id/whip-publishers/:user_id", manage(), RemovePublisherHandler<db::WHIPPublisher>(db));
  api.post("/channels/:id/whip-publisher-groups", manage(), AddPublisherHandler<db::WHIPPublisherGroup>(db));
  api.del("/channels/:id/whip-publisher-groups/:group_id", manage(), RemovePublisherHandler<db::WHIPPublisherGroup>(db));
}

}  // namespace qirova::whip
