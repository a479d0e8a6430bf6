// Terminal access: the caller's own verdict and the owner's two lists, adapters
// over admin/terminal_lists.h.
#include <boost/json.hpp>

#include "admin/terminal_lists.h"
#include "api/admin_routes.h"

namespace qirova::api {
namespace json = boost::json;
namespace {

using admin::TerminalList;

// Runs `fn` for the owner only; anyone else gets the owner gate's refusal.
template <class F>
http::HandlerFn ownerOnly(db::Db* d, F fn) {
  // The owner check runs on every request, before the handler, so a change of owner takes effect
  // without registering the routes again. The database pointer is copied into the handler, so the
  // database must outlive the routes.
  return [d, fn](http::Ctx& ctx) {
    if (auto ok = admin::RequireOwner(*d, ctx.user_id); !ok) return AnswerRefusal(ctx, ok.error());
    fn(ctx);
  };
}

// Registers list, add and remove for one of the two lists. The views are copied into strings
// because the handlers run long after this call has returned.
void registerList(http::Group& g, db::Db* d, std::string_view base, TerminalList which, std::string_view list_key,
                  std::string_view body_key, std::string_view param) {
  const std::string path(base), lk(list_key), bk(body_key), pk(param);
  g.get(path, ownerOnly(d, [d, which, lk](http::Ctx& ctx) {
          auto r = admin::ListTerminalEntries(*d, AdminActor(ctx), which);
          if (!r) return AnswerRefusal(ctx, r.error());
          ctx.json(200, json::object{{lk, std::move(*r)}});
        }));
  g.post(path, ownerOnly(d, [d, which, bk](http::Ctx& ctx) {
           auto r = admin::AddTerminalEntry(*d, AdminActor(ctx), which, BodyText(ctx, bk));
           if (!r) return AnswerRefusal(ctx, r.error());
           ctx.json(201, json::object{{"added", true}});
         }));
  g.del(path + "/:" + pk, ownerOnly(d, [d, which, pk](http::Ctx& ctx) {
          auto r = admin::RemoveTerminalEntry(*d, AdminActor(ctx), which, ctx.param(pk));
          if (!r) return AnswerRefusal(ctx, r.error());
          ctx.json(200, json::object{{"removed", true}});
        }));
}

}  // namespace

void register_terminal_routes(http::Group& signed_in, db::Db& db) {
  db::Db* d = &db;
  // Not wrapped in the owner gate, since callers ask about themselves. A negative verdict is still
  // a 200 with has_access false.
  signed_in.get("/terminal/access", [d](http::Ctx& ctx) {
    auto r = admin::CheckTerminalAccess(*d, AdminActor(ctx));
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, json::object{{"has_access", r->has_access}, {"is_owner", r->is_owner}});
  });
  registerList(signed_in, d, "/terminal/users", TerminalList::Users, "users", "user_id", "user_id");
  // The body key and the path parameter differ for groups: adding reads user_group_id, while
  // removal takes group_id from the path.
  registerList(signed_in, d, "/terminal/user-groups", TerminalList::Groups, "groups", "user_group_id", "group_id");
}

}  // namespace qirova::api
