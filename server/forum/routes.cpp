/*
 * Binds the forum's URLs to its service functions. Each factory returns a handler that gathers the
 * caller, the path id, and the query values or raw body, calls one service and passes the result
 * to answer, which writes either the JSON or the error. The two register functions attach these
 * handlers at startup, adding a permission check in front of the settings and administration
 * routes. Handlers hold the database by reference and the cache by pointer, so both must outlive
 * the router.
 */
#include "forum/routes.h"

#include "forum/edit_delete.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "forum/moderation.h"
#include "forum/posts.h"
#include "forum/settings.h"
#include "forum/stats.h"
#include "forum/threads.h"

namespace qirova::forum {
namespace {

// The values are positional, so their order has to follow that of Caller.
Caller callerOf(const http::Ctx& ctx) { return Caller{ctx.user_id, ctx.request_id, ctx.client_ip}; }

void writeError(http::Ctx& ctx, const ApiError& e) { ctx.error(e.status, e.code, e.message, e.details); }

// The status given applies to success only; a failed answer brings its own status, code, message
// and details. Handlers therefore need no error handling of their own.
template <class T>
void answer(http::Ctx& ctx, int status, const Answer<T>& a) {
  if (!a) return writeError(ctx, a.error());
  ctx.json(status, *a);
}

http::HandlerFn ListForumPostsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    ListParams p;
    // A missing filter becomes an empty text, while the limit is passed on as an optional so that
    // the service can tell absent from given.
    p.filter = ctx.query("filter").value_or("");
    p.limit = ctx.query("limit");
    // An empty "cursor=" is treated like a missing one and so asks for the first page.
    if (auto cursor = ctx.query("cursor"); cursor && !cursor->empty()) p.cursor = std::move(cursor);
    answer(ctx, 200, ListForumPosts(db, callerOf(ctx), ctx.param("id"), p));
  };
}

http::HandlerFn CreateForumPostHandler(db::Db& db, cache::MessageCache* cache) {
  return [&db, cache](http::Ctx& ctx) {
    // The body goes on unparsed, and success is answered with 201, as for a reply; the other
    // handlers answer 200.
    answer(ctx, 201, CreateForumPost(db, callerOf(ctx), ctx.param("id"), ctx.req.body, cache));
  };
}

http::HandlerFn GetForumPostHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) { answer(ctx, 200, GetForumPost(db, callerOf(ctx), ctx.param("id"))); };
}

http::HandlerFn GetForumThreadHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) { answer(ctx, 200, GetForumThread(db, callerOf(ctx), ctx.param("id"), ctx.query("depth"))); };
}

http::HandlerFn ReplyForumPostHandler(db::Db& db, cache::MessageCache* cache) {
  return [&db, cache](http::Ctx& ctx) {
    answer(ctx, 201, ReplyForumPost(db, callerOf(ctx), ctx.param("id"), ctx.req.body, cache));
  };
}

// One factory serves pin, order, lock and archive. The action is fixed when the route is
// registered and cannot be chosen by the request.
http::HandlerFn ModerationHandler(db::Db& db, Moderation what) {
  return [&db, what](http::Ctx& ctx) {
    answer(ctx, 200, ModerateForumPost(db, callerOf(ctx), ctx.param("id"), what, ctx.req.body));
  };
}

http::HandlerFn EditForumPostHandler(db::Db& db, std::string upload_dir, cache::MessageCache* cache) {
  // The upload directory is captured by value, so the handler does not depend on the RouteDeps it
  // was registered from.
  return [&db, upload_dir, cache](http::Ctx& ctx) {
    answer(ctx, 200, EditForumPost(db, callerOf(ctx), ctx.param("id"), ctx.req.body, upload_dir, cache));
  };
}

http::HandlerFn DeleteForumPostHandler(db::Db& db, std::string upload_dir, cache::MessageCache* cache) {
  return [&db, upload_dir, cache](http::Ctx& ctx) {
    answer(ctx, 200, DeleteForumPost(db, callerOf(ctx), ctx.param("id"), upload_dir, cache));
  };
}

http::HandlerFn GetForumSettingsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) { answer(ctx, 200, GetForumSettings(db, callerOf(ctx), ctx.param("id"))); };
}

http::HandlerFn UpdateForumSettingsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) { answer(ctx, 200, UpdateForumSettings(db, callerOf(ctx), ctx.param("id"), ctx.req.body)); };
}

http::HandlerFn UpdateForumRateLimitHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) { answer(ctx, 200, UpdateForumRateLimit(db, callerOf(ctx), ctx.param("id"), ctx.req.body)); };
}

http::HandlerFn GetForumStatsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) { answer(ctx, 200, GetForumStats(db, callerOf(ctx), ctx.query("days"))); };
}

http::HandlerFn PostForumAdminRecomputeHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) { answer(ctx, 200, RecomputeForumDate(db, callerOf(ctx), ctx.query("date"))); };
}

}  // namespace

// `deps.db` is dereferenced at once and must not be null. The ":id" is a channel id under
// /channels and a post id under /forum/posts, though handlers read both with the same param("id").
void register_forum_routes(http::Group& api, const RouteDeps& deps) {
  db::Db& db = *deps.db;
  api.get("/channels/:id/forum/posts", ListForumPostsHandler(db));
  api.post("/channels/:id/forum/posts", CreateForumPostHandler(db, deps.cache));
  api.get("/forum/posts/:id", GetForumPostHandler(db));
  api.patch("/forum/posts/:id", EditForumPostHandler(db, deps.upload_dir, deps.cache));
  api.del("/forum/posts/:id", DeleteForumPostHandler(db, deps.upload_dir, deps.cache));
  api.get("/forum/posts/:id/thread", GetForumThreadHandler(db));
  api.post("/forum/posts/:id/reply", ReplyForumPostHandler(db, deps.cache));
  api.patch("/forum/posts/:id/pin", ModerationHandler(db, Moderation::Pin));
  api.patch("/forum/posts/:id/order", ModerationHandler(db, Moderation::Order));
  api.patch("/forum/posts/:id/lock", ModerationHandler(db, Moderation::Lock));
  api.patch("/forum/posts/:id/archive", ModerationHandler(db, Moderation::Archive));
  // The settings routes put a permission check ahead of the handler. The post routes above have
  // none here and leave decisions about the caller to the services, which receive it as an
  // argument.
  api.get("/channels/:id/forum/settings", perm::RequirePermission(perm::kManageChannels), GetForumSettingsHandler(db));
  api.patch("/channels/:id/forum/settings", perm::RequirePermission(perm::kManageChannels),
            UpdateForumSettingsHandler(db));
  api.patch("/channels/:id/forum/settings/rate-limit", perm::RequirePermission(perm::kManageChannels),
            UpdateForumRateLimitHandler(db));
}

// The two routes ask for different permissions: reading the statistics needs kManageServer,
// recomputing a date needs kManageSystem.
void register_forum_admin_routes(http::Group& api, const RouteDeps& deps) {
  db::Db& db = *deps.db;
  api.get("/admin/forum/stats", perm::RequirePermission(perm::kManageServer), GetForumStatsHandler(db));
  api.post("/admin/forum/recompute", perm::RequirePermission(perm::kManageSystem), PostForumAdminRecomputeHandler(db));
}

}  // namespace qirova::forum
