#include "forum/routes.h"

#include "forum/posts.h"

namespace qirova::forum {
namespace {

Caller callerOf(const http::Ctx& ctx) { return Caller{ctx.user_id, ctx.request_id, ctx.client_ip}; }

void writeError(http::Ctx& ctx, const ApiError& e) { ctx.error(e.status, e.code, e.message, e.details); }

template <class T>
void answer(http::Ctx& ctx, int status, const Answer<T>& a) {
  if (!a) return writeError(ctx, a.error());
  ctx.json(status, *a);
}

http::HandlerFn ListForumPostsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    ListParams p;
    p.filter = ctx.query("filter").value_or("");
    p.limit = ctx.query("limit");
    if (auto cursor = ctx.query("cursor"); cursor && !cursor->empty()) p.cursor = std::move(cursor);
    answer(ctx, 200, ListForumPosts(db, callerOf(ctx), ctx.param("id"), p));
  };
}

http::HandlerFn CreateForumPostHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) { answer(ctx, 201, CreateForumPost(db, callerOf(ctx), ctx.param("id"), ctx.req.body)); };
}

http::HandlerFn GetForumPostHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) { answer(ctx, 200, GetForumPost(db, callerOf(ctx), ctx.param("id"))); };
}

}  // namespace

void register_forum_routes(http::Group& api, const RouteDeps& deps) {
  db::Db& db = *deps.db;
  api.get("/channels/:id/forum/posts", ListForumPostsHandler(db));
  api.post("/channels/:id/forum/posts", CreateForumPostHandler(db));
  api.get("/forum/posts/:id", GetForumPostHandler(db));
}

}  // namespace qirova::forum
