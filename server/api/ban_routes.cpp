// Account bans and address bans: adapters over admin/bans.h.
#include <boost/json.hpp>

#include "admin/bans.h"
#include "api/admin_routes.h"
#include "perm/gate.h"
#include "perm/perm.h"

namespace qirova::api {
namespace json = boost::json;

// Every handler here has the same shape: the permission gate given at registration stands before
// it, the admin operation receives the acting user and the request's values, and a refusal returns
// before the success body is written, so a request gets one answer. Account bans ask for
// kModerateMembers, address bans for kManageSecurity.
void register_ban_routes(http::Group& signed_in, db::Db& db) {
  // The handlers copy this pointer and run after this function has returned, so the Db must
  // outlive the routes.
  db::Db* d = &db;
  signed_in.post("/users/:id/ban", perm::RequirePermission(perm::kModerateMembers), [d](http::Ctx& ctx) {
    auto r = admin::BanUser(*d, AdminActor(ctx), ctx.param("id"), BodyText(ctx, "reason"));
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, json::object{{"message", "User banned"}});
  });
  signed_in.del("/users/:id/ban", perm::RequirePermission(perm::kModerateMembers), [d](http::Ctx& ctx) {
    auto r = admin::UnbanUser(*d, AdminActor(ctx), ctx.param("id"));
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, json::object{{"message", "User unbanned"}});
  });
  signed_in.get("/admin/ip-bans", perm::RequirePermission(perm::kManageSecurity), [d](http::Ctx& ctx) {
    auto r = admin::ListIPBans(*d, AdminActor(ctx));
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, json::object{{"ip_bans", std::move(*r)}});
  });
  signed_in.post("/admin/ip-bans", perm::RequirePermission(perm::kManageSecurity), [d](http::Ctx& ctx) {
    auto r = admin::CreateIPBan(*d, AdminActor(ctx), BodyText(ctx, "ip"), BodyText(ctx, "reason"));
    if (!r) return AnswerRefusal(ctx, r.error());
    // Creation answers 201 with the new ban itself. The result is moved out here, so r must not be
    // read afterwards.
    ctx.json(201, json::object{{"ip_ban", std::move(*r)}});
  });
  signed_in.del("/admin/ip-bans/:ip", perm::RequirePermission(perm::kManageSecurity), [d](http::Ctx& ctx) {
    auto r = admin::DeleteIPBan(*d, AdminActor(ctx), ctx.param("ip"));
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, json::object{{"message", "IP ban removed"}});
  });
}

}  // namespace qirova::api
