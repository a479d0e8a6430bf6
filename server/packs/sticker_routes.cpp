/*
 * Wires the sticker endpoints and implements two of them itself: adding a sticker to the caller's
 * personal pack and resolving sticker ids to full records. The remaining routes go to the shared
 * MemberRoutes template. The add path takes a per-user lock, checks the pack, the body and the
 * uploads, then decides the item limit and the quota in one transaction and reports the decision
 * through an outcome value. The resolve path filters the ids, then loads active stickers and keeps
 * those whose pack is active as well.
 */
#include <boost/json.hpp>
#include <unordered_set>

#include "common/crypto.h"
#include "common/encoding.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "http/redact.h"
#include "packs/member_ops.h"
#include "packs/routes.h"
#include "packs/shared.h"
#include "packs/sticker_checks.h"
#include "utils/file_cleanup.h"
#include "utils/upload_gate.h"

namespace qirova::packs {
namespace json = boost::json;
namespace {

// Compared with the list as sent, before duplicates are removed, so 201 copies of one id are
// refused.
constexpr size_t kResolveMaxIDs = 200;
constexpr uint64_t kResolveMaxBody = 65536;

// The resolve route's errors carry no details member.
void resolveError(http::Ctx& ctx, int status, std::string_view code, std::string_view message) {
  ctx.json(status, json::object{{"error", json::object{{"code", code}, {"message", message}}}});
}

// What the count, quota test and insert decided, inside one transaction.
enum class AddOutcome { Added, PackFull, OverQuota };

// Checks run from cheap to costly: pack, body fields, upload ownership, then limit and quota. The
// returned handler holds its own copy of the dependencies.
http::HandlerFn CreateMyPersonalStickerHandler(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    const PackKind& k = StickerKind();
    // Held until the handler returns, so the pack row loaded next, the insert and the update
    // notice all run under the same user's lock.
    std::lock_guard row(PackLock(k, ctx.user_id));
    auto pack = loadPersonalPack<Stickers>(*d.db, ctx.user_id);
    if (!pack) return internalError(ctx, "Failed to save sticker", pack.error());
    // Two levels of result: an error means the read failed (500), an empty value means the user
    // has no personal pack yet (404).
    if (!*pack) return ctx.error(404, "NOT_FOUND", "Create personal pack first");
    auto v = ctx.body_json();
    json::object body;
    // A body that is missing or not an object leaves this empty, so the member reads below still
    // work and one condition answers all the bad cases.
    if (v && v->is_object()) body = v->as_object();
    const std::string name(str::trim(textMember(body, "name")));
    const std::string file_url = textMember(body, "file_url");
    if (!v || !v->is_object() || name.empty() || file_url.empty())
      return ctx.error(400, "BAD_REQUEST", "name and file_url are required");
    const std::vector<std::string> purposes{std::string(k.personal_item_purpose)};
    // On false the helper has already written the response, so the handler just returns.
    if (!utils::require_owned_upload(ctx, *d.db, "file_url", file_url, "", ctx.user_id, purposes)) return;
    const std::string thumb = textMember(body, "thumbnail_url");
    if (!utils::sticker_thumbnail_allowed(file_url, thumb)) return utils::reject_unowned_upload(ctx, "thumbnail_url", thumb);
    // Yields 0 for a member that is absent or not a JSON integer: 512 is stored as 512, while
    // 512.0 and "512" both become 0.
    auto intMember = [&](std::string_view key) -> int64_t {
      auto it = body.find(key);
      return it != body.end() && it->value().is_int64() ? it->value().as_int64() : 0;
    };

    db::Sticker s;
    s.id = crypto::uuid_v4();
    // A personal pack has its owner's user id as its own id, which is why the count below filters
    // pack_id by user_id.
    s.pack_id = ctx.user_id;
    s.name = name;
    s.file_url = file_url;
    s.thumbnail_url = thumb;
    s.width = intMember("width");
    s.height = intMember("height");
    s.position = 0;
    s.is_active = 1;
    // Full pack and exceeded quota are carried here while the transaction returns success, so a
    // failed status below means that a read or the write itself went wrong.
    AddOutcome outcome = AddOutcome::Added;
    int64_t max_items = 0, used = 0, quota = 0;
    // The count, the quota test and the insert hold the write lock together, so
    // simultaneous adds never pass the limit or the quota.
    auto st = d.db->transaction([&](db::Tx& tx) -> Status {
      max_items = db::get_int_setting(tx, k.max_items_key, k.max_items_default);
      auto n = tx.scalar_int("SELECT COUNT(*) FROM stickers WHERE pack_id = ?", ctx.user_id);
      if (!n) return fail(n.error());
      // With a limit of 50, a pack holding 49 stickers takes one more and a pack holding 50 is
      // refused.
      if ((*n ? **n : 0) >= max_items) {
        outcome = AddOutcome::PackFull;
        return {};
      }
      s.size_bytes = fileSizeBytes(d.upload_dir, file_url);
      Error err;
      // Reports failure through err rather than its return value, so err must be tested before
      // used is trusted.
      used = personalUsedBytes(tx, k, d.upload_dir, ctx.user_id, (*pack)->icon_url, &err);
      if (!err.message.empty()) return fail(err);
      quota = quotaBytes(tx, k);
      // Filling the quota exactly is allowed: with 900 of 1000 bytes used, a file of 100 passes
      // and one of 101 is refused.
      if (s.size_bytes + used > quota) {
        outcome = AddOutcome::OverQuota;
        return {};
      }
      return db::insert(tx, s);
    });
    // A true result means the refusal has been answered there; any other failure falls through to
    // the plain 500 below.
    if (!st && answerRefusedWrite(ctx, *d.db, d.upload_dir, k, st.error(),
                                  {utils::dropped(file_url, ctx.user_id, purposes)}))
      return;
    if (!st) return internalError(ctx, "Failed to save sticker", st.error());
    if (outcome != AddOutcome::Added) {
      // Nothing was inserted, so the uploaded file is handed over for cleanup before the refusal
      // is sent.
      utils::remove_dropped_uploads(*d.db, d.upload_dir, &ctx, {utils::dropped(file_url, ctx.user_id, purposes)});
      if (outcome == AddOutcome::PackFull)
        return ctx.error(400, "BAD_REQUEST", "Pack has reached max " + std::to_string(max_items) + " stickers");
      return ctx.error(413, "QUOTA_EXCEEDED", k.quota_exceeded,
                       json::object{{"used_bytes", used}, {"quota_bytes", quota}, {"remain", quota - used}});
    }
    // Sent after the transaction has succeeded, so a refused or failed add announces nothing.
    MemberRoutes<Stickers>::SendPersonalUpdate(*d.db, **pack, ctx.user_id);
    ctx.json(201, json::object{{"sticker", db::to_json(s)}});
  };
}

// Unknown, malformed and inactive ids are left out of the answer instead of causing an error, so a
// caller must compare ids to learn which are missing.
http::HandlerFn ResolveStickersHandler(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    // The route's body spec passes oversized bodies on to this handler, so the flag has to be
    // tested before the body is parsed.
    if (ctx.req.body_overflow) return resolveError(ctx, 400, "INVALID_PAYLOAD", "Invalid request body");
    auto v = ctx.body_json();
    if (!v || !v->is_object()) return resolveError(ctx, 400, "INVALID_PAYLOAD", "Invalid request body");
    const json::object& body = v->as_object();
    std::vector<std::string> ids;
    // A missing or null "ids" counts as an empty list and is answered with 200 and no stickers; a
    // wrong type, even of one element, refuses the request.
    if (auto it = body.find("ids"); it != body.end() && !it->value().is_null()) {
      if (!it->value().is_array()) return resolveError(ctx, 400, "INVALID_PAYLOAD", "Invalid request body");
      for (const auto& e : it->value().as_array()) {
        if (!e.is_string()) return resolveError(ctx, 400, "INVALID_PAYLOAD", "Invalid request body");
        ids.emplace_back(e.as_string());
      }
    }
    if (ids.size() > kResolveMaxIDs)
      return resolveError(ctx, 400, "TOO_MANY_IDS", "max " + std::to_string(kResolveMaxIDs) + " ids per request");
    std::vector<std::string> valid;
    for (auto& id : uniqueStrings(ids))
      if (isValidStickerID(id)) valid.push_back(std::move(id));
    json::array out;
    // Returns before a query with an empty placeholder list would be built.
    if (valid.empty()) return ctx.json(200, json::object{{"stickers", std::move(out)}});
    std::vector<db::Value> args(valid.begin(), valid.end());
    std::vector<db::Sticker> stickers;
    auto st = d.db->query_v("SELECT " + db::columns<db::Sticker>() + " FROM stickers WHERE id IN (" +
                                db::placeholders(valid.size()) + ") AND is_active = 1",
                            args, [&](const db::Row& r) { stickers.push_back(db::scan<db::Sticker>(r)); });
    if (!st) {
      http::LogWithReq(&ctx, log::Level::Error, "ResolveStickers: sticker query failed: " + st.error().message);
      return resolveError(ctx, 500, "DB_ERROR", "failed to resolve stickers");
    }
    if (stickers.empty()) return ctx.json(200, json::object{{"stickers", std::move(out)}});
    // Stickers often share a pack, so the pack ids are made distinct before they are bound.
    std::vector<std::string> pack_ids;
    for (const auto& s : stickers) pack_ids.push_back(s.pack_id);
    pack_ids = uniqueStrings(pack_ids);
    std::vector<db::Value> pargs(pack_ids.begin(), pack_ids.end());
    std::unordered_set<std::string> active;
    st = d.db->query_v("SELECT id FROM sticker_packs WHERE id IN (" + db::placeholders(pack_ids.size()) + ") AND is_active = 1",
                       pargs, [&](const db::Row& r) { active.insert(r.text(0)); });
    if (!st) {
      http::LogWithReq(&ctx, log::Level::Error, "ResolveStickers: pack query failed: " + st.error().message);
      return resolveError(ctx, 500, "DB_ERROR", "failed to resolve stickers");
    }
    // The answer follows the order of the sticker query's rows, not that of the requested ids. If
    // a and b are both active but b's pack is not, only a is returned.
    for (const auto& s : stickers)
      if (active.contains(s.pack_id)) out.push_back(db::to_json(s));
    ctx.json(200, json::object{{"stickers", std::move(out)}});
  };
}

}  // namespace

void register_sticker_routes(http::Group& api, const RouteDeps& d) {
  using M = MemberRoutes<Stickers>;
  api.get("/stickers/personal", M::GetPersonal(d));
  api.post("/stickers/personal", M::CreatePersonal(d));
  api.patch("/stickers/personal", M::UpdatePersonal(d));
  api.del("/stickers/personal", M::DeletePersonal(d));
  api.post("/stickers/personal/stickers", CreateMyPersonalStickerHandler(d));
  api.patch("/stickers/personal/stickers/:id", M::UpdatePersonalItem(d));
  api.del("/stickers/personal/stickers/:id", M::DeletePersonalItem(d));
  api.get("/stickers/personal/usage", M::PersonalUsage(d));
  api.get("/stickers/packs", M::ListVisible(d));
  api.post("/stickers/resolve", ResolveStickersHandler(d));
  // Must name the same method and path as the route above; the overflow mode lets the handler
  // answer an oversized body in its own error format.
  api.body("POST", "/stickers/resolve",
           http::BodySpec{.limit = kResolveMaxBody, .mode = http::BodySpec::Mode::OverflowToHandler});
  api.get("/stickers/favorites", M::Favorites(d));
  // The flag selects the target: true pins or unpins a whole pack, false a single sticker.
  api.put("/stickers/favorites/packs/:pack_id", M::Pin(d, true));
  api.del("/stickers/favorites/packs/:pack_id", M::Unpin(d, true));
  api.put("/stickers/favorites/stickers/:sticker_id", M::Pin(d, false));
  api.del("/stickers/favorites/stickers/:sticker_id", M::Unpin(d, false));
  api.post("/stickers/favorites/reorder", M::Reorder(d));
  api.get("/stickers/recent", M::Recent(d));
}

}  // namespace qirova::packs
