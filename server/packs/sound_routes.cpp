/*
 * Binds the members' sound endpoints to handlers. The shared MemberRoutes template supplies them,
 * apart from the one that adds a sound to the caller's personal pack, which is written here. That
 * handler locks the pack, loads it, parses the body and checks the upload's ownership, then
 * builds, measures against the quota and inserts inside one transaction. A refusal found in the
 * transaction is carried out in an optional and answered once the transaction has ended. The
 * update to clients goes out only after a stored insert.
 */
#include <boost/json.hpp>

#include "common/encoding.h"
#include "db/record.h"
#include "packs/member_ops.h"
#include "packs/routes.h"
#include "packs/shared.h"
#include "packs/sound_validation.h"
#include "utils/file_cleanup.h"
#include "utils/upload_gate.h"

namespace qirova::packs {
namespace json = boost::json;
namespace {

http::HandlerFn CreateMyPersonalSoundHandler(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    const PackKind& k = SoundKind();
    // Taken before the pack is read and held until the handler returns, so other code that takes
    // the same lock cannot change the pack between the load and the insert.
    std::lock_guard row(PackLock(k, ctx.user_id));
    auto pack = loadPersonalPack<Sounds>(*d.db, ctx.user_id);
    if (!pack) return internalError(ctx, "Failed to save sound", pack.error());
    if (!*pack) return ctx.error(404, "NOT_FOUND", "Create personal pack first");
    auto v = ctx.body_json();
    json::object body;
    if (v && v->is_object()) body = v->as_object();
    const std::string name(str::trim(textMember(body, "name")));
    const std::string file_url = textMember(body, "file_url");
    int64_t claimed = 0;
    bool bad_duration = false;
    // A missing or null duration leaves the claim at 0, which a measurable WAV replaces with its
    // own length. A string or a fraction such as 1.5 marks the request as bad instead of being
    // rounded.
    if (auto it = body.find("duration_ms"); it != body.end() && !it->value().is_null()) {
      if (it->value().is_int64()) claimed = it->value().as_int64();
      else bad_duration = true;
    }
    if (!v || !v->is_object() || bad_duration || name.empty() || file_url.empty())
      return ctx.error(400, "BAD_REQUEST", "name and file_url are required");
    const std::vector<std::string> purposes{std::string(k.personal_item_purpose)};
    // The helper gets ctx to answer a refusal itself, so a false result ends the handler with
    // nothing more written.
    if (!utils::require_owned_upload(ctx, *d.db, "file_url", file_url, "", ctx.user_id, purposes)) return;

    std::optional<Refusal> refused;
    db::Sound sound;
    // The pack count, the quota test and the insert hold the write lock together.
    auto st = d.db->transaction([&](db::Tx& tx) -> Status {
      auto built = buildValidatedSound(tx, d.upload_dir, &ctx,
                                       SoundDraft{.pack_id = ctx.user_id, .name = name,
                                                  .mime_type = textMember(body, "mime_type"), .duration_ms = claimed,
                                                  .position = 0, .file = utils::dropped(file_url, ctx.user_id, purposes)});
      // Returns an ok status although nothing is inserted, so the refusal skips the failed-write
      // branches below and is answered as it stands.
      if (!built) {
        refused = built.error();
        return {};
      }
      Error err;
      // Failure comes back through err, so its message is tested before the number is used.
      const int64_t used = personalUsedBytes(tx, k, d.upload_dir, ctx.user_id, (*pack)->icon_url, &err);
      if (!err.message.empty()) return fail(err);
      const int64_t quota = quotaBytes(tx, k);
      // Filling the quota exactly is allowed: with 1,048,576 bytes of quota and 1,048,476 used, a
      // file of 100 bytes passes and one of 101 is refused.
      if (built->size_bytes + used > quota) {
        utils::remove_dropped_uploads(tx, d.upload_dir, &ctx, {utils::dropped(file_url, ctx.user_id, purposes)});
        refused = Refusal{413, "QUOTA_EXCEEDED", std::string(k.quota_exceeded),
                          {{"used_bytes", used}, {"quota_bytes", quota}, {"remain", quota - used}}};
        return {};
      }
      sound = *built;
      return db::insert(tx, sound);
    });
    if (!st && answerRefusedWrite(ctx, *d.db, d.upload_dir, k, st.error(),
                                  {utils::dropped(file_url, ctx.user_id, purposes)}))
      return;
    if (!st) return internalError(ctx, "Failed to save sound", st.error());
    // Must come before the update and the 201: after a refusal the status is ok but sound is still
    // empty.
    if (refused) return answer(ctx, *refused);
    MemberRoutes<Sounds>::SendPersonalUpdate(*d.db, **pack, ctx.user_id);
    ctx.json(201, json::object{{"sound", db::to_json(sound)}});
  };
}

}  // namespace

void register_sound_routes(http::Group& api, const RouteDeps& d) {
  using M = MemberRoutes<Sounds>;
  api.get("/sounds/packs", M::ListVisible(d));
  api.get("/sounds/personal", M::GetPersonal(d));
  api.post("/sounds/personal", M::CreatePersonal(d));
  api.patch("/sounds/personal", M::UpdatePersonal(d));
  api.del("/sounds/personal", M::DeletePersonal(d));
  api.post("/sounds/personal/sounds", CreateMyPersonalSoundHandler(d));
  api.patch("/sounds/personal/sounds/:id", M::UpdatePersonalItem(d));
  api.del("/sounds/personal/sounds/:id", M::DeletePersonalItem(d));
  api.get("/sounds/personal/usage", M::PersonalUsage(d));
  api.get("/sounds/favorites", M::Favorites(d));
  // The flag tells the shared handler what the path id names: true for a pack, false for a single
  // sound.
  api.put("/sounds/favorites/packs/:pack_id", M::Pin(d, true));
  api.del("/sounds/favorites/packs/:pack_id", M::Unpin(d, true));
  api.put("/sounds/favorites/sounds/:sound_id", M::Pin(d, false));
  api.del("/sounds/favorites/sounds/:sound_id", M::Unpin(d, false));
  api.post("/sounds/favorites/reorder", M::Reorder(d));
  api.get("/sounds/recent", M::Recent(d));
}

}  // namespace qirova::packs
