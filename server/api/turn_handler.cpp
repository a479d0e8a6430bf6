/*
 * Serves the ICE server list to callers and lets system managers inspect, switch and test the TURN
 * relay. Registration copies the dependencies once into a shared constant object that all handlers
 * hold, so they stay valid after the caller's own copy is gone. The status and toggle handlers
 * pass a control object built from it to the admin operations, while detection and diagnosis ask
 * the turn code directly.
 */
#include "api/turn_handler.h"

#include <boost/json.hpp>

#include "admin/turn_control.h"
#include "api/admin_routes.h"
#include "api/channels.h"
#include "http/outbound_slots.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "turn/addresses.h"
#include "turn/ice.h"

namespace qirova::api {
namespace json = boost::json;

namespace {
using Deps = std::shared_ptr<const TurnRouteDeps>;

admin::TURNControl control(const TurnRouteDeps& d) {
  return admin::TURNControl{.db = d.db, .box = d.box, .relay = d.relay, .env_override = d.env_override};
}

// The switch's "enabled": a boolean or absent (off); nullopt for any other body.
std::optional<bool> switchValue(const http::Ctx& ctx) {
  auto body = ctx.body_json();
  if (!body || !body->is_object()) return std::nullopt;
  const json::value* en = body->get_object().if_contains("enabled");
  if (en && !en->is_bool()) return std::nullopt;
  return en && en->get_bool();
}

http::HandlerFn GetICEConfigHandler(Deps d) {
  return [d](http::Ctx& ctx) {
    ctx.json(200, json::object{{"iceServers", turn::IceConfig(d->relay, d->ice_servers, ctx.user_id)}});
  };
}
http::HandlerFn GetTURNStatusHandler(Deps d) {
  return [d](http::Ctx& ctx) { ctx.json(200, admin::ReadTURNStatus(control(*d), AdminActor(ctx))); };
}
http::HandlerFn ToggleTURNHandler(Deps d) {
  return [d](http::Ctx& ctx) {
    // The switch answers its refusals with code and message only.
    auto r = admin::ToggleTURN(control(*d), AdminActor(ctx), switchValue(ctx));
    if (!r) return AnswerRefusalWithoutDetails(ctx, r.error());
    ctx.json(200, *r);
  };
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
    // A failed diagnosis is a result, not an error: it still answers 200, with ok false and the
    // detail.
    auto [ok, detail] = d->relay->Diagnose();
    ctx.json(200, json::object{{"ok", ok}, {"detail", detail}});
  };
}
}  // namespace

void register_turn_routes(http::Group& g, const TurnRouteDeps& deps) {
  auto d = std::make_shared<const TurnRouteDeps>(deps);
  g.get("/ice-config", GetICEConfigHandler(d));
  // Without a relay or a database only the ICE route exists. It is registered before this check,
  // so its handler must cope with a null relay.
  if (!d->relay || !d->db) return;
  g.get("/admin/turn/status", perm::RequirePermission(perm::kManageSystem), GetTURNStatusHandler(d));
  g.post("/admin/turn/toggle", perm::RequirePermission(perm::kManageSystem), ToggleTURNHandler(d));
  g.post("/admin/turn/detect-ip", perm::RequirePermission(perm::kManageSystem), http::OutboundSlot(),
         DetectPublicIPHandler(d));
  g.post("/admin/turn/diagnose", perm::RequirePermission(perm::kManageSystem), DiagnoseTURNHandler(d));
}

}  // namespace qirova::api
