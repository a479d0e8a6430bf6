#include "api/turn_handler.h"

#include <boost/json.hpp>

#include <charconv>
#include <thread>

#include "audit/audit.h"
#include "common/log.h"
#include "db/schema_accounts.h"
#include "http/outbound_slots.h"
#include "http/redact.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "turn/addresses.h"
#include "turn/credentials.h"
#include "turn/ice.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

constexpr std::string_view kSecretKey = "turn_shared_secret";

// The switch answers its errors with code and message only; the address detection's
// errors have the shared body with `details`.
void turnError(http::Ctx& ctx, int status, std::string_view code, std::string_view message) {
  ctx.json(status, json::object{{"error", json::object{{"code", code}, {"message", message}}}});
}

uint16_t parsePort(std::string_view v) {
  unsigned p = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), p);
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || p < 1 || p > 65535) return 3478;
  return uint16_t(p);
}

json::object statusBody(const turn::TURNStatus& s) {
  return json::object{{"running", s.running}, {"retrying", s.retrying}, {"retry_reason", s.retry_reason},
                      {"last_error", s.last_error}};
}

std::shared_ptr<TURNReloader>& reloaderSlot() {
  static std::shared_ptr<TURNReloader> r;
  return r;
}
std::mutex g_reloader_mu;

void toggleTURN(http::Ctx& ctx, const TurnRouteDeps& d) {
  if (d.env_override)
    return turnError(ctx, 409, "TURN_ENV_OVERRIDE",
                     "TURN is configured through the TURN_URL environment variable, so the built-in TURN server "
                     "stays off");
  auto body = ctx.body_json();
  const json::value* en = body && body->is_object() ? body->get_object().if_contains("enabled") : nullptr;
  if (!body || !body->is_object() || (en && !en->is_bool()))
    return turnError(ctx, 400, "INVALID_PAYLOAD", "Invalid request body");
  const bool on = en && en->get_bool();
  std::lock_guard lock(TURNMu());
  TURNSettings s = loadTURNSettings(*d.db, d.box);
  if (on && s.public_ip.empty() && s.hostname.empty())
    return turnError(ctx, 400, "MISSING_CONFIG", "Public IP or DDNS hostname must be configured before enabling TURN");
  auto prev = readTURNEnabled(*d.db);
  if (!prev) {
    http::LogWithReq(&ctx, log::Level::Error, "[turn] toggle: cannot read turn_enabled",
                     log::Attr{"error", json::string(prev.error().message)});
    return turnError(ctx, 500, "INTERNAL_ERROR", "Could not read the TURN setting; TURN was left unchanged");
  }
  if (auto st = saveTURNEnabled(*d.db, on); !st) {
    http::LogWithReq(&ctx, log::Level::Error, "[turn] toggle: cannot save turn_enabled",
                     log::Attr{"error", json::string(st.error().message)});
    return turnError(ctx, 500, "SAVE_FAILED", "Could not save the TURN setting; TURN was left unchanged");
  }
  if (on && !d.relay->IsRunning()) {
    if (auto st = d.relay->StartWithRetry(s.port, s.public_ip, s.hostname, s.secret); !st) {
      if (auto r = saveTURNEnabled(*d.db, *prev); !r)
        log::error("[turn] toggle: cannot restore turn_enabled after a failed start",
                   {{"error", json::string(r.error().message)}});
      return turnError(ctx, 500, "START_FAILED", st.error().message);
    }
  } else if (!on) {
    if (auto st = d.relay->Stop(); !st) {
      http::LogWithReq(&ctx, log::Level::Error, "[turn] toggle: error closing TURN listeners",
                       log::Attr{"error", json::string(st.error().message)});
      return turnError(ctx, 500, "STOP_FAILED", st.error().message);
    }
  }
  if (*prev != on)
    (void)audit::write_audit_log(*d.db, ctx.user_id, "toggle_turn", "server", "",
                                 std::string("enabled: ") + (on ? "true" : "false"), ctx.client_ip);
  json::object out = statusBody(d.relay->CurrentStatus());
  out["enabled"] = on;
  ctx.json(200, out);
}

void turnStatus(http::Ctx& ctx, const TurnRouteDeps& d) {
  json::object out = statusBody(d.relay ? d.relay->CurrentStatus() : turn::TURNStatus{});
  auto on = readTURNEnabled(*d.db);
  if (!on) {
    http::LogWithReq(&ctx, log::Level::Error, "[turn] status: cannot read turn_enabled",
                     log::Attr{"error", json::string(on.error().message)});
    out["enabled"] = nullptr;
  } else {
    out["enabled"] = *on;
  }
  out["env_override"] = d.env_override;
  ctx.json(200, out);
}

}  // namespace

std::mutex& TURNMu() {
  static std::mutex mu;
  return mu;
}

TURNSettings loadTURNSettings(db::Db& db, config::SecretBox* box) {
  TURNSettings s;
  (void)db.query(
      "SELECT \"key\", value FROM server_settings WHERE \"key\" IN ('turn_port', 'turn_public_ip', 'turn_hostname', "
      "'turn_shared_secret')",
      [&](const db::Row& r) {
        std::string key = r.text(0), value = r.text(1);
        if (key == "turn_port") s.port = parsePort(value);
        else if (key == "turn_public_ip") s.public_ip = value;
        else if (key == "turn_hostname") s.hostname = value;
        else s.secret = value;
      });
  if (config::SecretBox::is_sealed(s.secret)) {
    auto opened = box ? box->open(kSecretKey, s.secret) : Result<std::string>(fail("no secret box"));
    if (!opened) log::error("[turn] cannot open the stored TURN shared secret");
    s.secret = opened ? *opened : std::string();
  }
  return s;
}

Result<bool> readTURNEnabled(db::Db& db) {
  auto v = db::get_server_setting(db, "turn_enabled");
  if (!v) return std::unexpected(v.error());
  return v->has_value() && **v == "true";
}

Status saveTURNEnabled(db::Db& db, bool on) { return db::put_server_setting(db, "turn_enabled", on ? "true" : "false"); }

void EnsureTURNSharedSecret(db::Db& db, config::SecretBox* box) {
  auto row = db::get_server_setting(db, kSecretKey);
  if (row && row->has_value()) return;  // an existing row is never replaced, even when empty
  auto secret = turn::GenerateSharedSecret();
  if (!secret) return log::error("[turn] failed to generate shared secret");
  // Kept sealed at rest like the other secrets of the settings table.
  auto stored = box ? box->seal(kSecretKey, *secret) : Result<std::string>(*secret);
  if (!stored) return log::error("[turn] failed to generate shared secret");
  if (auto st = db::put_server_setting(db, kSecretKey, *stored); !st)
    return log::error("[turn] failed to generate shared secret", {{"error", json::string(st.error().message)}});
  log::info("[turn] generated TURN shared secret");
}

void StartConfiguredTURN(db::Db& db, config::SecretBox* box, turn::TURNServer& relay, bool env_override) {
  if (env_override) return log::info("[turn] TURN_URL env var set \u2014 built-in TURN disabled");
  auto on = readTURNEnabled(db);
  if (!on || !*on) return;
  TURNSettings s = loadTURNSettings(db, box);
  if (s.public_ip.empty() && s.hostname.empty())
    return log::info("[turn] TURN enabled but no public IP or hostname configured");
  if (auto st = relay.StartWithRetry(s.port, s.public_ip, s.hostname, s.secret); !st)
    log::error("[turn] failed to start built-in TURN", {{"error", json::string(st.error().message)}});
}

Status TURNReloader::ReloadTURN() {
  if (env_override_ || !relay_) return {};
  std::lock_guard lock(TURNMu());
  if (shut_down_) return {};
  TURNSettings s = loadTURNSettings(db_, box_);
  auto on = readTURNEnabled(db_);
  if (!on || !*on) return relay_->Stop();
  if (!s.public_ip.empty() || !s.hostname.empty()) return relay_->Restart(s.port, s.public_ip, s.hostname, s.secret);
  log::info("[turn] no public IP or hostname configured; stopping built-in TURN");
  return relay_->Stop();
}

void TURNReloader::ShutDown() {
  std::lock_guard lock(TURNMu());
  shut_down_ = true;
  if (!relay_) return;
  if (auto st = relay_->Stop(); !st)
    log::error("[turn] error stopping TURN server", {{"error", json::string(st.error().message)}});
}

void SetTURNReloader(std::shared_ptr<TURNReloader> r) {
  std::lock_guard lock(g_reloader_mu);
  reloaderSlot() = std::move(r);
}

Status ReloadTURN() {
  std::shared_ptr<TURNReloader> r;
  {
    std::lock_guard lock(g_reloader_mu);
    r = reloaderSlot();
  }
  return r ? r->ReloadTURN() : Status{};
}

void RegisterConfiguredSelfAddrs(db::Db& db, config::SecretBox* box) {
  turn::RegisterConfiguredSelfAddrs([&db, box] {
    TURNSettings s = loadTURNSettings(db, box);
    return std::pair{s.public_ip, s.hostname};
  });
}

namespace {
using Deps = std::shared_ptr<const TurnRouteDeps>;

http::HandlerFn GetICEConfigHandler(Deps d) {
  return [d](http::Ctx& ctx) {
    ctx.json(200, json::object{{"iceServers", turn::IceConfig(d->relay, d->ice_servers, ctx.user_id)}});
  };
}
http::HandlerFn GetTURNStatusHandler(Deps d) {
  return [d](http::Ctx& ctx) { turnStatus(ctx, *d); };
}
http::HandlerFn ToggleTURNHandler(Deps d) {
  return [d](http::Ctx& ctx) { toggleTURN(ctx, *d); };
}
http::HandlerFn DetectPublicIPHandler(Deps d) {
  return [d](http::Ctx& ctx) {
    auto ip = turn::DetectPublicIP(d->stun_server);
    if (!ip) return ctx.error(500, "DETECT_FAILED", ip.error().message);
    ctx.json(200, json::object{{"ip", *ip}});
  };
}
http::HandlerFn DiagnoseTURNHandler(Deps d) {
  return [d](http::Ctx& ctx) {
    auto [ok, detail] = d->relay->Diagnose();
    ctx.json(200, json::object{{"ok", ok}, {"detail", detail}});
  };
}
}  // namespace

void register_turn_routes(http::Group& g, const TurnRouteDeps& deps) {
  auto d = std::make_shared<const TurnRouteDeps>(deps);
  g.get("/ice-config", GetICEConfigHandler(d));
  if (!d->relay || !d->db) return;
  g.get("/admin/turn/status", perm::RequirePermission(perm::kManageSystem), GetTURNStatusHandler(d));
  g.post("/admin/turn/toggle", perm::RequirePermission(perm::kManageSystem), ToggleTURNHandler(d));
  g.post("/admin/turn/detect-ip", perm::RequirePermission(perm::kManageSystem), http::OutboundSlot(),
         DetectPublicIPHandler(d));
  g.post("/admin/turn/diagnose", perm::RequirePermission(perm::kManageSystem), DiagnoseTURNHandler(d));
}

}  // namespace qirova::api
