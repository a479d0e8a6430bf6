/*
 * Answers the REST routes for history pages, DM conversations and read markers by checking the
 * request, calling the chat service and turning its result into JSON. Both page routes first
 * settle whether the caller may see the target, then share answerPage, which has readPageQuery
 * turn the query string into a chat::PageQuery and builds the body from what chat::ReadPage
 * returns. Opening a conversation and marking as read pass the service's own error code on, with
 * statusOf choosing the HTTP status. The handlers hold only a reference to the database, so it
 * must outlive the routes that register_message_routes sets up.
 */
#include "api/messages.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "chat/dms.h"
#include "chat/history.h"
#include "chat/service.h"
#include "common/log.h"
#include "db/message_delete.h"
#include "perm/access.h"
#include "perm/perm.h"

namespace qirova::api {
namespace json = boost::json;
namespace {

// What both page routes share: the parameters, the read and the page body. The
// differences between the routes are the arguments.
struct PageRoute {
  std::string_view id_key;       // "channel_id" / "dm_id"
  std::string_view target_type;  // "channel" / "dm"
  // Handed on to the page query: true for channels, whose pages give no place to a row with a
  // deletion time, false for DMs.
  bool live_only;
  bool strict_limit;  // a limit that is not an integer is refused
  std::string_view bad_before, bad_after;
  std::string_view attachments_log;  // "messages" / "DM messages"
};

// The page query of the request; nullopt when the refusal is answered.
std::optional<chat::PageQuery> readPageQuery(http::Ctx& ctx, const PageRoute& r, const std::string& id) {
  auto before_p = ctx.query("before_id"), after_p = ctx.query("after_id"), limit_p = ctx.query("limit");
  // An empty cursor counts as absent, so ?before_id=&after_id=7 is a plain after_id request and
  // not a conflict.
  const bool has_before = before_p && !before_p->empty(), has_after = after_p && !after_p->empty();
  auto refuse = [&](std::string_view text) {
    ctx.error(400, "BAD_REQUEST", text);
    return std::nullopt;
  };
  // Tested before either value is parsed, so before_id=5&after_id=x gets this text and not the one
  // for a bad after_id.
  if (has_before && has_after) return refuse("before_id and after_id are mutually exclusive");
  chat::PageQuery q{r.target_type, id, r.live_only, std::nullopt, std::nullopt, chat::kDefaultPageSize};
  if (has_before) {
    q.before_id = chat::ParseID(*before_p);
    if (!q.before_id) return refuse(r.bad_before);
  }
  if (has_after) {
    q.after_id = chat::ParseID(*after_p);
    if (!q.after_id) return refuse(r.bad_after);
  }
  // Stays empty when the parameter is missing, or does not parse on a route without strict_limit.
  // So limit=abc is a 400 for channels but a page of the default size for DMs.
  std::optional<int64_t> limit;
  if (limit_p) {
    limit = chat::ParseID(*limit_p);
    if (!limit && r.strict_limit) return refuse("Invalid limit parameter");
  }
  q.limit = chat::EffectivePageSize(limit);
  return q;
}

// Does not check access itself: the handler must have done so for this id before calling.
void answerPage(http::Ctx& ctx, db::Db& db, const PageRoute& r, const std::string& id) {
  auto query = readPageQuery(ctx, r, id);
  if (!query) return;
  const chat::PageQuery& q = *query;
  auto page = chat::ReadPage(db, q);
  if (!page) {
    // The service's message goes to the log only; the client gets a fixed text.
    if (page.error().code == "ATTACHMENTS") {
      log::error(fmt::format("failed to read attachments for {} {}: {}", q.limit, r.attachments_log,
                             page.error().message));
      return ctx.error(500, "INTERNAL_ERROR", "Failed to retrieve attachments");
    }
    return ctx.error(500, "INTERNAL_ERROR", "Failed to query messages");
  }
  json::object body;
  body.emplace(r.id_key, id);
  body.emplace("messages", std::move(page->messages));
  // Both cursors are in each page body, null when the query offers no further page that way. An
  // after_id page has a null next_before_id even where older messages exist, which is why the test
  // below also asks for !q.after_id.
  body.emplace("next_before_id", page->next_before_id ? json::value(*page->next_before_id) : json::value(nullptr));
  body.emplace("next_after_id", page->next_after_id ? json::value(*page->next_after_id) : json::value(nullptr));
  // Only the page that reaches the oldest stored message tells of trimmed history.
  if (r.target_type == "channel" && !q.after_id && !page->next_before_id) {
    // The outer result tells whether the read worked, the inner one whether the channel has a
    // marker. A failed read costs only the marker: the page still goes out with 200.
    auto marker = db::get_history_trimmed(db, id);
    if (!marker) log::error(fmt::format("failed to read the history marker for channel {}: {}", id, marker.error().message));
    else if (*marker) body.emplace("history_trimmed", db::to_json(**marker));
  }
  ctx.json(200, body);
}

// A code not listed here becomes a 500, so a new refusal of the service needs a line here to reach
// the client as a 4xx.
int statusOf(std::string_view code) {
  if (code == "BAD_REQUEST" || code == "VALIDATION_ERROR") return 400;
  if (code == "NOT_FOUND") return 404;
  if (code == "FORBIDDEN" || code == "BANNED") return 403;
  if (code == "UNAUTHORIZED") return 401;  // the caller's account was removed meanwhile
  return 500;
}

}  // namespace

http::HandlerFn GetMessagesHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    // Access is settled before the query string is read, so a hidden channel answers 403 even when
    // the cursors are malformed.
    const std::string id(ctx.param("id"));
    auto can = perm::CanSeeChannel(ctx.user_id, id);
    if (!can) {
      // An unknown channel answers 404, not the failure of the check itself.
      if (can.error().code == perm::kNotFoundCode) return ctx.error(404, "NOT_FOUND", "Channel not found");
      return ctx.error(500, "INTERNAL_ERROR", "Failed to check channel access");
    }
    if (!*can) return ctx.error(403, "FORBIDDEN", "Access denied to this channel");
    answerPage(ctx, db, {"channel_id", "channel", true, true, "Invalid before_id parameter", "Invalid after_id parameter",
                         "messages"},
               id);
  };
}

http::HandlerFn GetDMMessagesHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    const std::string id(ctx.param("dm_id"));
    auto can = chat::CanAccessDM(db, ctx.user_id, id);
    if (!can) {
      if (can.error().code == perm::kNotFoundCode) return ctx.error(404, "NOT_FOUND", "DM conversation not found");
      return ctx.error(500, "INTERNAL_ERROR", "Failed to check DM access");
    }
    if (!*can) return ctx.error(403, "FORBIDDEN", "Access denied");
    answerPage(ctx, db, {"dm_id", "dm", false, false, "Invalid before_id", "Invalid after_id", "DM messages"}, id);
  };
}

http::HandlerFn ListDMsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto list = chat::ListConversations(db, ctx.user_id);
    if (!list) return ctx.error(500, "INTERNAL_ERROR", "Failed to query DM conversations");
    ctx.json(200, json::object{{"conversations", std::move(*list)}});
  };
}

http::HandlerFn CreateDMHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    // Stays empty when the body is not a JSON object or the field is not a string; the service
    // then refuses it, so these cases share one answer.
    std::string target;
    if (auto body = ctx.body_json(); body && body->is_object())
      if (auto* t = body->as_object().if_contains("target_user_id"); t && t->is_string()) target = t->get_string();
    auto opened = chat::OpenConversation(db, ctx.user_id, target);
    if (!opened) return ctx.error(statusOf(opened.error().code), opened.error().code, opened.error().message);
    ctx.json(opened->created ? 201 : 200, json::object{{"conversation", chat::to_json(opened->conversation)}});
  };
}

http::HandlerFn GetReadsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto reads = chat::ListReadMarkers(db, ctx.user_id);
    if (!reads) return ctx.error(500, "INTERNAL_ERROR", "Failed to query read states");
    ctx.json(200, json::object{{"reads", std::move(*reads)}});
  };
}

http::HandlerFn MarkReadHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    // A field that is missing or of another JSON type keeps its default, and the service judges
    // the request. A number written as 5.0 is not an int64 and counts as missing.
    chat::MarkReadRequest req;
    if (auto body = ctx.body_json(); body && body->is_object()) {
      const auto& o = body->as_object();
      if (auto* c = o.if_contains("channel_id"); c && c->is_string()) req.channel_id = c->get_string();
      if (auto* m = o.if_contains("last_read_message_id"); m && m->is_int64()) req.last_read_message_id = m->get_int64();
    }
    chat::Context cctx;
    cctx.db = &db;
    auto done = chat::MarkReadQuietly(cctx, chat::Actor{ctx.user_id, "", ctx.client_ip}, req);
    // This route's error object has no details member.
    if (!done)
      return ctx.json(statusOf(done.error().code),
                      json::object{{"error", json::object{{"code", done.error().code}, {"message", done.error().message}}}});
    ctx.json(200, json::object{{"ok", true}});
  };
}

// The names after the colons must match those the handlers pass to ctx.param.
void register_message_routes(http::Group& g, db::Db& db) {
  g.get("/reads", GetReadsHandler(db));
  g.post("/mark-read", MarkReadHandler(db));
  g.get("/channels/:id/messages", GetMessagesHandler(db));
  g.get("/dms", ListDMsHandler(db));
  g.post("/dms", CreateDMHandler(db));
  g.get("/dms/:dm_id/messages", GetDMMessagesHandler(db));
}

}  // namespace qirova::api
