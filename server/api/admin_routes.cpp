#include "api/admin_routes.h"

#include <boost/json.hpp>
#include <openssl/rand.h>

#include <cstdio>

#include "audit/audit.h"
#include "common/timeutil.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "hooks/hooks.h"
#include "perm/gate.h"
#include "perm/perm.h"

namespace qirova::api {
namespace json = boost::json;
namespace {

constexpr int kAuditPage = 200;

void listAuditLog(http::Ctx& ctx, db::Db& db) {
  const std::string action = ctx.query("action").value_or("");
  const bool hide_system = ctx.query("hide_system").value_or("") == "1";
  std::string sql =
      "SELECT id, actor_id, action, target_type, target_id, details, ip, created_at FROM audit_logs WHERE 1 = 1";
  std::vector<db::Value> args;
  if (!action.empty()) {
    sql += " AND action = ?";
    args.emplace_back(action);
  }
  if (hide_system) sql += " AND actor_id <> 'system'";
  sql += " ORDER BY created_at DESC, id DESC LIMIT " + std::to_string(kAuditPage);
  json::array rows;
  auto st = db.query_v(sql, args, [&](const db::Row& r) {
    rows.push_back(json::object{{"id", r.i64(0)},
                                {"actor_id", r.text(1)},
                                {"action", r.text(2)},
                                {"target_type", r.text(3)},
                                {"target_id", r.text(4)},
                                {"details", r.text(5)},
                                {"ip", r.text(6)},
                                {"created_at", time::format_rfc3339(db::parse_time(r.text_view(7)))}});
  });
  // An empty list would read as "nothing happened".
  if (!st) return ctx.error(500, "INTERNAL_ERROR", "Failed to list the audit log");
  ctx.json(200, json::object{{"audit_logs", std::move(rows)}});
}

void listAuditActions(http::Ctx& ctx, db::Db& db) {
  json::array names;
  auto st = db.query("SELECT DISTINCT action FROM audit_logs ORDER BY action",
                     [&](const db::Row& r) { names.emplace_back(r.text(0)); });
  if (!st) return ctx.error(500, "INTERNAL_ERROR", "Failed to list the audit actions");
  ctx.json(200, json::object{{"actions", std::move(names)}});
}

void sendAnnouncement(http::Ctx& ctx, db::Db& db) {
  json::error_code ec;
  json::value body = json::parse(ctx.req.body, ec);
  const json::value* m = (!ec && body.is_object()) ? body.get_object().if_contains("message") : nullptr;
  if (!m || !m->is_string() || m->get_string().empty())
    return ctx.error(400, "BAD_REQUEST", "Message is required");
  const std::string message(m->get_string());
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    if (auto s = db::put_server_setting(tx, "announcement", message); !s) return s;
    return audit::write_audit_log_tx(tx, ctx.user_id, "announcement", "server", "", message, ctx.client_ip);
  });
  if (!st) return ctx.error(500, "INTERNAL_ERROR", "Failed to send the announcement");
  hooks::Broadcast("ANNOUNCEMENT", json::object{{"message", message}});
  ctx.json(200, json::object{{"message", "Announcement sent"}});
}

void dismissAnnouncement(http::Ctx& ctx, db::Db& db) {
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    auto n = tx.exec("DELETE FROM server_settings WHERE \"key\" = 'announcement'");
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    return audit::write_audit_log_tx(tx, ctx.user_id, "dismiss_announcement", "server", "", "", ctx.client_ip);
  });
  if (!st) return ctx.error(500, "INTERNAL_ERROR", "Failed to remove the announcement");
  hooks::Broadcast("ANNOUNCEMENT", json::object{{"message", ""}});
  ctx.json(200, json::object{{"message", "Announcement dismissed"}});
}

json::object inviteJson(const db::Row& r) {
  json::object o{{"code", r.text(0)}, {"created_by", r.text(1)}, {"max_uses", r.i64(2)}, {"uses", r.i64(3)}};
  o["expires_at"] = r.is_null(4) ? json::value(nullptr) : json::value(time::format_rfc3339(db::parse_time(r.text_view(4))));
  o["created_at"] = time::format_rfc3339(db::parse_time(r.text_view(5)));
  return o;
}

void listInvites(http::Ctx& ctx, db::Db& db) {
  json::array rows;
  auto st = db.query("SELECT code, created_by, max_uses, uses, expires_at, created_at FROM invite_codes "
                     "ORDER BY created_at DESC",
                     [&](const db::Row& r) { rows.push_back(inviteJson(r)); });
  if (!st) return ctx.error(500, "INTERNAL_ERROR", "Failed to list invite codes");
  ctx.json(200, json::object{{"invite_codes", std::move(rows)}});
}

int64_t bodyInt(const json::value& body, std::string_view name) {
  const json::value* v = body.is_object() ? body.get_object().if_contains(name) : nullptr;
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) return int64_t(v->get_uint64());
  return 0;
}

void createInvite(http::Ctx& ctx, db::Db& db) {
  json::error_code ec;
  json::value body = ctx.req.body.empty() ? json::value() : json::parse(ctx.req.body, ec);
  if (ec) body = nullptr;  // an unreadable body counts as no body
  const int64_t max_uses = bodyInt(body, "max_uses");
  const int64_t expires_in = std::min<int64_t>(bodyInt(body, "expires_in"), int64_t(100) * 365 * 86400);
  std::string code = GenerateInviteCode();
  if (code.empty()) return ctx.error(500, "INTERNAL_ERROR", "Failed to create invite code");
  const auto now = time::now();
  std::optional<std::string> expires;
  if (expires_in > 0) expires = db::time_text(now + std::chrono::seconds(expires_in));
  auto ins = db.exec("INSERT INTO invite_codes (code, created_by, max_uses, uses, expires_at, created_at) "
                     "VALUES (?, ?, ?, 0, ?, ?)",
                     code, ctx.user_id, max_uses, expires ? db::Value(*expires) : db::Value(nullptr),
                     db::time_text(now));
  if (!ins) return ctx.error(500, "INTERNAL_ERROR", "Failed to create invite code");
  json::object row;
  auto st = db.query("SELECT code, created_by, max_uses, uses, expires_at, created_at FROM invite_codes WHERE code = ?",
                     [&](const db::Row& r) { row = inviteJson(r); }, code);
  if (!st || row.empty()) return ctx.error(500, "INTERNAL_ERROR", "Failed to create invite code");
  const std::string details = "max_uses: " + std::to_string(max_uses) + ", expires_at: " +
                              (row["expires_at"].is_null() ? std::string("never")
                                                           : std::string(row["expires_at"].as_string()));
  (void)audit::write_audit_log(db, ctx.user_id, "create_invite_code", "invite_code", InviteCodeAuditID(code),
                               details, ctx.client_ip);
  ctx.json(201, json::object{{"invite_code", std::move(row)}});
}

void deleteInvite(http::Ctx& ctx, db::Db& db) {
  const std::string code(ctx.param("code"));
  auto n = db.exec("DELETE FROM invite_codes WHERE code = ?", code);
  if (!n) return ctx.error(500, "INTERNAL_ERROR", "Failed to delete invite code");
  if (*n > 0) (void)audit::write_audit_log(db, ctx.user_id, "delete_invite_code", "invite_code", code, "", ctx.client_ip);
  ctx.json(200, json::object{{"message", "Invite code deleted"}});
}

}  // namespace

std::string GenerateInviteCode() {
  unsigned char b[6];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  char out[13];
  for (int i = 0; i < 6; ++i) std::snprintf(out + 2 * i, 3, "%02x", b[i]);
  return std::string(out, 12);
}

std::string InviteCodeAuditID(std::string_view code) {
  return code.size() <= 6 ? std::string(code) : std::string(code.substr(0, 6)) + "...";
}

void register_admin_routes(http::Group& signed_in, db::Db& db) {
  db::Db* d = &db;
  signed_in.get("/admin/invite-codes", perm::RequirePermission(perm::kManageSecurity),
                [d](http::Ctx& ctx) { listInvites(ctx, *d); });
  signed_in.post("/admin/invite-codes", perm::RequirePermission(perm::kManageSecurity),
                 [d](http::Ctx& ctx) { createInvite(ctx, *d); });
  signed_in.del("/admin/invite-codes/:code", perm::RequirePermission(perm::kManageSecurity),
                [d](http::Ctx& ctx) { deleteInvite(ctx, *d); });
  signed_in.get("/admin/audit-log", perm::RequirePermission(perm::kViewAuditLog),
                [d](http::Ctx& ctx) { listAuditLog(ctx, *d); });
  signed_in.get("/admin/audit-log/actions", perm::RequirePermission(perm::kViewAuditLog),
                [d](http::Ctx& ctx) { listAuditActions(ctx, *d); });
  signed_in.post("/admin/announcement", perm::RequirePermission(perm::kManageServer),
                 [d](http::Ctx& ctx) { sendAnnouncement(ctx, *d); });
  signed_in.del("/admin/announcement", perm::RequirePermission(perm::kManageServer),
                [d](http::Ctx& ctx) { dismissAnnouncement(ctx, *d); });
}

void register_registration_mode_route(http::Group& pub, db::Db& db) {
  db::Db* d = &db;
  pub.get("/registration-mode", [d](http::Ctx& ctx) {
    auto v = db::get_server_setting(*d, "registration_mode");
    std::string mode = v && *v && !(*v)->empty() ? **v : std::string("open");
    ctx.json(200, json::object{{"registration_mode", mode}});
  });
}

}  // namespace qirova::api
