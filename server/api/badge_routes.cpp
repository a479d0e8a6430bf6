// The badge routes: read the request, call the badge operation, answer its outcome.
#include <boost/json.hpp>

#include "api/admin_routes.h"
#include "api/badges.h"
#include "badges/service.h"
#include "db/record.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "http/upload_slots.h"

namespace qirova::api {
namespace json = boost::json;

// The icon route lives in badge_icon.cpp.
http::HandlerFn UploadBadgeIconHandler(const badges::Deps& d);

namespace {

// These names serve both as JSON keys and as keys of BadgeFields. A member in neither list is
// ignored, not refused.
constexpr std::string_view kTextFields[] = {"name", "icon", "color", "text_color"};
constexpr std::string_view kIntFields[] = {"show_frame", "show_name", "position", "is_active"};

// The members of the body that the badge routes take; nullopt when the body is no
// object or a member has the wrong type.
std::optional<badges::BadgeFields> badgeFields(const http::Ctx& ctx) {
  auto v = ctx.body_json();
  if (!v || !v->is_object()) return std::nullopt;
  const json::object& body = v->as_object();
  badges::BadgeFields out;
  for (auto k : kTextFields) {
    auto it = body.find(k);
    // Null counts as absent: the key is left out, so the badge operation cannot tell the two
    // apart.
    if (it == body.end() || it->value().is_null()) continue;
    if (!it->value().is_string()) return std::nullopt;
    out[std::string(k)] = std::string(it->value().as_string());
  }
  for (auto k : kIntFields) {
    auto it = body.find(k);
    if (it == body.end() || it->value().is_null()) continue;
    // Numbers must be written as integers: 1 is accepted, while 1.0, true and "1" reject the whole
    // body.
    if (!it->value().is_int64()) return std::nullopt;
    out[std::string(k)] = it->value().as_int64();
  }
  return out;
}

// A required non-empty text member of a JSON object body; nullopt when absent.
std::optional<std::string> requiredText(const http::Ctx& ctx, std::string_view key) {
  auto v = ctx.body_json();
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->as_object().find(key);
  // Absent, of the wrong type and empty all give the same nullopt, which the grant routes pass on
  // for the badge operation to judge.
  if (it == v->as_object().end() || !it->value().is_string() || it->value().as_string().empty()) return std::nullopt;
  return std::string(it->value().as_string());
}

// is_displayed: absent or null is 0; nullopt when the body is no object or the member no integer.
std::optional<int64_t> displayedMember(const http::Ctx& ctx) {
  auto v = ctx.body_json();
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->as_object().find("is_displayed");
  // {} gives 0, {"is_displayed": 2} gives 2 and {"is_displayed": "1"} gives nullopt. The range is
  // not checked here; SetBadgeDisplay receives the value as it was sent.
  if (it == v->as_object().end() || it->value().is_null()) return 0;
  if (!it->value().is_int64()) return std::nullopt;
  return it->value().as_int64();
}

// The ids in the order sent. One entry that is no string rejects the whole list, while an empty
// array is a valid empty list and differs from nullopt.
std::optional<std::vector<std::string>> badgeIDList(const http::Ctx& ctx) {
  auto v = ctx.body_json();
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->as_object().find("badge_ids");
  if (it == v->as_object().end() || !it->value().is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& e : it->value().as_array()) {
    if (!e.is_string()) return std::nullopt;
    ids.emplace_back(e.as_string());
  }
  return ids;
}

// Works for any row type that db::to_json accepts. No rows give an empty array, not null, so
// clients can always iterate over it.
template <class T>
json::array jsonList(const std::vector<T>& rows) {
  json::array out;
  for (const auto& r : rows) out.push_back(db::to_json(r));
  return out;
}

// 201 with the new row, 200 with the row that was there already.
template <class Row>
void answerGrant(http::Ctx& ctx, const badges::Outcome<badges::Granted<Row>>& g, std::string_view key) {
  if (!g) return AnswerRefusal(ctx, g.error());
  ctx.json(g->created ? 201 : 200, json::object{{key, db::to_json(g->row)}});
}

// The status applies to success only: creating passes 201 and updating 200, while a refusal brings
// its own answer.
void answerBadge(http::Ctx& ctx, const badges::Outcome<db::Badge>& b, int status) {
  if (!b) return AnswerRefusal(ctx, b.error());
  ctx.json(status, json::object{{"badge", db::to_json(*b)}});
}

// For operations with nothing to return: success is a 204 without a body.
void answerEmpty(http::Ctx& ctx, const badges::Outcome<void>& r) {
  if (!r) return AnswerRefusal(ctx, r.error());
  ctx.status_only(204);
}

// The list carries no gate, so any caller the group lets through can read it; each route that
// changes a badge goes through the gate first. The handlers capture `d` by value because they
// outlive this call.
void registerAdministration(http::Group& api, const badges::Deps& d, const http::HandlerFn& gate) {
  api.get("/badges", [d](http::Ctx& ctx) {
    ctx.json(200, json::object{{"badges", jsonList(badges::ListBadges(d))}});
  });
  // A nullopt from badgeFields is passed on rather than answered here, so CreateBadge decides how
  // to refuse an unusable body.
  api.post("/badges", gate, [d](http::Ctx& ctx) { answerBadge(ctx, badges::CreateBadge(d, AdminActor(ctx), badgeFields(ctx)), 201); });
  api.patch("/badges/:id", gate, [d](http::Ctx& ctx) {
    answerBadge(ctx, badges::UpdateBadge(d, AdminActor(ctx), ctx.param("id"), badgeFields(ctx)), 200);
  });
  api.del("/badges/:id", gate, [d](http::Ctx& ctx) { answerEmpty(ctx, badges::DeleteBadge(d, AdminActor(ctx), ctx.param("id"))); });
  // The gate stands before the upload slot, so a caller without the permission is turned away
  // before taking one.
  api.post("/badges/:id/icon", gate, http::UploadSlot(), UploadBadgeIconHandler(d));
  // Streamed, so the file can go to disk as it arrives instead of being held in memory. The size
  // limits for this route are the ones the icon handler applies while reading.
  api.body("POST", "/badges/:id/icon", http::BodySpec{.limit = 0, .mode = http::BodySpec::Mode::Streamed});
}

// Who holds a badge, directly or through a group. All of these routes need the gate, the reading
// ones included.
void registerHolders(http::Group& api, const badges::Deps& d, const http::HandlerFn& gate) {
  api.post("/badges/:id/grant", gate, [d](http::Ctx& ctx) {
    answerGrant(ctx, badges::GrantBadge(d, AdminActor(ctx), ctx.param("id"), requiredText(ctx, "user_id")), "user_badge");
  });
  api.del("/badges/:id/revoke/:user_id", gate, [d](http::Ctx& ctx) {
    answerEmpty(ctx, badges::RevokeBadge(d, AdminActor(ctx), ctx.param("id"), ctx.param("user_id")));
  });
  api.get("/badges/:id/users", gate, [d](http::Ctx& ctx) {
    auto users = badges::ListBadgeUsers(d, AdminActor(ctx), ctx.param("id"));
    if (!users) return AnswerRefusal(ctx, users.error());
    ctx.json(200, json::object{{"users", jsonList(*users)}});
  });
  // ListBadgeGroups gets no actor and returns a plain list, so access to this route rests on the
  // gate, and an id without groups gives an empty array.
  api.get("/badges/:id/groups", gate, [d](http::Ctx& ctx) {
    ctx.json(200, json::object{{"groups", jsonList(badges::ListBadgeGroups(d, ctx.param("id")))}});
  });
  api.post("/badges/:id/grant-group", gate, [d](http::Ctx& ctx) {
    answerGrant(ctx, badges::GrantBadgeGroup(d, AdminActor(ctx), ctx.param("id"), requiredText(ctx, "group_id")),
                "badge_group");
  });
  api.del("/badges/:id/revoke-group/:group_id", gate, [d](http::Ctx& ctx) {
    answerEmpty(ctx, badges::RevokeBadgeGroup(d, AdminActor(ctx), ctx.param("id"), ctx.param("group_id")));
  });
}

// No gate here: the /me routes act on the signed-in caller taken from the request, never on a user
// id from the path, so nobody can change another user's choices through them.
void registerDisplay(http::Group& api, const badges::Deps& d) {
  api.get("/me/badges", [d](http::Ctx& ctx) { ctx.json(200, json::object{{"badges", badges::MyBadges(d, AdminActor(ctx))}}); });
  api.put("/me/badges/reorder", [d](http::Ctx& ctx) {
    auto ids = badgeIDList(ctx);
    // Refused here because ReorderMyBadges takes a real list, whereas SetBadgeDisplay below
    // accepts the optional and judges it itself.
    if (!ids) return ctx.error(400, "BAD_REQUEST", "badge_ids array is required");
    auto r = badges::ReorderMyBadges(d, AdminActor(ctx), *ids);
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, json::object{{"ok", true}});
  });
  api.patch("/me/badges/:badge_id", [d](http::Ctx& ctx) {
    auto r = badges::SetBadgeDisplay(d, AdminActor(ctx), ctx.param("badge_id"), displayedMember(ctx));
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, json::object{{"user_badge", db::to_json(*r)}});
  });
  // Open to any caller of the group, and limited to the badges that the user shows.
  api.get("/users/:id/badges", [d](http::Ctx& ctx) {
    ctx.json(200, json::object{{"badges", jsonList(badges::UserShownBadges(d, ctx.param("id")))}});
  });
}

}  // namespace

void register_badge_routes(http::Group& api, const BadgeRouteDeps& deps) {
  // A local value is enough, since each handler keeps its own copy.
  const badges::Deps d{.db = deps.db, .upload_dir = deps.upload_dir};
  // One gate is shared by administration and holders, so both need the same permission,
  // kManageRoles.
  auto gate = perm::RequirePermission(perm::kManageRoles);
  registerAdministration(api, d, gate);
  registerHolders(api, d, gate);
  registerDisplay(api, d);
}

}  // namespace qirova::api
