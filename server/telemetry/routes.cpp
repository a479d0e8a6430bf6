/*
 * Answers the HTTP calls about the usage report: reading and saving the opt-in, showing how
 * sending went, and asking the service to delete an instance's data. The opt-in lives as text rows
 * in server_settings, and the sender reads its row again on each cycle, so the handlers pass it no
 * value and at most wake it. Handlers that need the database capture the Db by reference, so it
 * must outlive the registered routes. The sender is fetched through GetSender on each request and
 * may be null, which its users check first.
 */
#include "telemetry/routes.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "audit/audit.h"
#include "common/log.h"
#include "db/integrity.h"
#include "http/outbound_slots.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "telemetry/sender.h"

namespace qirova::telemetry {
namespace json = boost::json;
namespace {

// The named settings that exist, in one statement; a failed read gives none.
std::map<std::string, std::string> read_settings(db::Querier& q, std::initializer_list<std::string_view> keys) {
  std::map<std::string, std::string> out;
  std::vector<db::Value> args;
  for (auto k : keys) args.emplace_back(std::string(k));
  std::string sql = "SELECT `key`, value FROM server_settings WHERE `key` IN (" + db::placeholders(keys.size()) + ")";
  auto st = q.query_v(sql, args, [&](const db::Row& r) {
    // A null value counts as a missing row, so is_true gives false for it.
    if (!r.is_null(1)) out.emplace(r.text(0), r.text(1));
  });
  if (!st) out.clear();
  return out;
}

// Exact, case-sensitive comparison: a missing key, "TRUE" or "1" is false, the same reading that
// Sender::OptedIn uses.
bool is_true(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it != m.end() && it->second == "true";
}

// An upsert: the first answer inserts the row, later ones overwrite its value and time.
Status put_setting(db::Querier& q, std::string_view key, std::string_view value) {
  auto r = q.exec(
      "INSERT INTO server_settings (`key`, value, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(`key`) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      key, value, time::format_rfc3339(time::now()));
  if (!r) return std::unexpected(r.error());
  return {};
}

// {"opt_in": bool}; a missing (or null) member is false. Anything else: nullopt.
std::optional<bool> parse_opt_in(const http::Ctx& ctx) {
  // The opt-in handler turns nullopt into a 400, so {"opt_in": "true"} is refused as text while {}
  // opts out.
  auto body = ctx.body_json();
  if (!body || !body->is_object()) return std::nullopt;
  const auto* v = body->as_object().if_contains("opt_in");
  if (!v || v->is_null()) return false;
  if (!v->is_bool()) return std::nullopt;
  return v->as_bool();
}

}  // namespace

http::HandlerFn GetTelemetryStatusHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto s = read_settings(db, {"instance_id", "telemetry_opt_in", "telemetry_prompted"});
    ctx.json(200, json::object{{"instance_id", s.contains("instance_id") ? s["instance_id"] : std::string()},
                               {"telemetry_opt_in", is_true(s, "telemetry_opt_in")},
                               {"telemetry_prompted", is_true(s, "telemetry_prompted")}});
  };
}

http::HandlerFn UpdateTelemetryOptInHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto opt_in = parse_opt_in(ctx);
    if (!opt_in) return ctx.error(400, "BAD_REQUEST", "Invalid request body");
    std::string value = *opt_in ? "true" : "false";
    bool changed = false;
    auto st = db.transaction([&](db::Tx& tx) -> Status {
      // Must be read before the writes below, which overwrite the values that decide whether
      // anything changed.
      auto before = read_settings(tx, {"telemetry_opt_in", "telemetry_prompted"});
      if (auto s = put_setting(tx, "telemetry_opt_in", value); !s) return s;
      if (auto s = put_setting(tx, "telemetry_prompted", "true"); !s) return s;
      auto old = before.find("telemetry_opt_in");
      // Saving "false" when no row exists counts as a change; saving "false" again does not, which
      // keeps repeats out of the audit log. A missing prompted mark counts even when the opt-in
      // value stays the same.
      changed = old == before.end() || old->second != value || !is_true(before, "telemetry_prompted");
      return {};
    });
    if (!st) {
      log::error("telemetry: save opt-in: " + st.error().message);
      return ctx.error(500, "INTERNAL_ERROR", "Could not save the telemetry setting");
    }
    // Comes after the check on the transaction, so a failed save leaves no audit entry. The
    // setting is already stored by now, so the result of the audit write does not alter the
    // answer.
    if (changed)
      (void)audit::write_audit_log(db, ctx.user_id, "update_telemetry_opt_in", "server", "", "opt_in: " + value,
                                   ctx.client_ip);
    // Opting out is read at the next cycle; only opting in wakes the sender.
    if (*opt_in)
      if (auto* s = GetSender()) s->TriggerSend();
    ctx.json(200, json::object{{"telemetry_opt_in", *opt_in}, {"telemetry_prompted", true}});
  };
}

http::HandlerFn GetTelemetryConnectionStatusHandler() {
  return [](http::Ctx& ctx) {
    ConnectionStatusInfo info;
    // Without a sender the struct's defaults go out: both flags false, both times empty.
    if (auto* s = GetSender()) info = s->GetConnectionStatus();
    ctx.json(200, json::object{{"enabled", info.enabled},
                               {"last_attempt_at", info.last_attempt_at},
                               {"last_success_at", info.last_success_at},
                               {"connected", info.connected}});
  };
}

http::HandlerFn DeleteTelemetryDataHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto id = db::integrity_checked_instance_id();
    // A failed check and an empty id are treated alike, and both end the request before the
    // service is contacted.
    if (!id || id->empty()) return ctx.error(400, "INTEGRITY_VIOLATION", "\u8cc7\u6599\u4e0d\u6b63\u78ba");
    auto* sender = GetSender();
    if (!sender) return ctx.error(502, "UPSTREAM_ERROR", "telemetry service is not configured");
    auto status = sender->RequestDelete(*id);
    // The message goes to the client as it stands, so error texts written in RequestDelete are
    // visible outside the server.
    if (!status) return ctx.error(502, "UPSTREAM_ERROR", status.error().message);
    // The other status RequestDelete can return is "not_found", which is also answered with 200
    // but is not audited.
    if (*status == "deleted")
      (void)audit::write_audit_log(db, ctx.user_id, "delete_telemetry_data", "server", "", "", ctx.client_ip);
    ctx.json(200, json::object{{"status", *status}, {"instance_id", *id}});
  };
}

http::HandlerFn GetTelemetryPromptHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto s = read_settings(db, {"telemetry_prompted", "eula_accepted"});
    auto role = db.scalar_text("SELECT role FROM users WHERE id = ?", ctx.user_id);
    // The result wraps an optional text, hence two checks before the comparison; a failed query or
    // an absent value means not the owner.
    bool owner = role && *role && **role == "owner";
    ctx.json(200, json::object{{"prompted", is_true(s, "telemetry_prompted")},
                               {"is_owner", owner},
                               {"eula_accepted", is_true(s, "eula_accepted")}});
  };
}

void register_telemetry_routes(http::Group& signed_in, db::Db& db) {
  auto gate = [] { return perm::RequirePermission(perm::kManageSystem); };
  signed_in.get("/telemetry/status", gate(), GetTelemetryStatusHandler(db));
  signed_in.post("/telemetry/opt-in", gate(), UpdateTelemetryOptInHandler(db));
  signed_in.get("/telemetry/connection-status", gate(), GetTelemetryConnectionStatusHandler());
  // Unlike the other routes, this one performs an outbound exchange within the request, so it also
  // takes an outbound slot.
  signed_in.post("/telemetry/delete-data", gate(), http::OutboundSlot(), DeleteTelemetryDataHandler(db));
  // Has no permission gate, so what this handler returns can be read by signed-in users without
  // manage_system.
  signed_in.get("/telemetry/prompt", GetTelemetryPromptHandler(db));
}

}  // namespace qirova::telemetry
