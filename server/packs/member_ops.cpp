/*
 * Builds the HTTP handlers through which a member keeps one personal sticker or sound pack and
 * browses, pins and reorders packs. The code is written once over a kind K, whose PackKind
 * supplies the table names, JSON keys, events and texts. A personal pack's id is its owner's user
 * id, so ctx.user_id serves as the pack's key, as the items' pack_id and as the lock key. Handlers
 * that change the personal pack or its items take PackLock first, then read, write, drop files no
 * longer needed, and send events and the answer last.
 */
#include "packs/member_ops.h"

#include <boost/json.hpp>

#include "common/encoding.h"
#include "common/text_guard.h"
#include "common/timeutil.h"
#include "db/changed.h"
#include "db/record.h"
#include "hooks/hooks.h"
#include "packs/shared.h"
#include "packs/usage.h"
#include "utils/file_cleanup.h"
#include "utils/upload_gate.h"
#include "utils/refused_write.h"

namespace qirova::packs {
namespace json = boost::json;

// Absent, not text and empty text all come back as the same empty string. A handler that must tell
// "not sent" from "sent empty" looks the member up itself, as UpdatePersonal does.
std::string textMember(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

namespace {

// A failed query is not reported: the array then holds just the rows read so far, usually none,
// and Favorites still answers 200.
json::array idArray(db::Querier& q, const std::string& sql, std::string_view user_id) {
  json::array a;
  (void)q.query(sql, [&](const db::Row& r) { a.emplace_back(r.text(0)); }, user_id);
  return a;
}

// The one body shape used both for answers and for personal-update events, so a client can read
// the two alike. Only the items' key differs between the kinds.
json::object personalBody(const PackKind& k, json::object pack, json::array items) {
  return json::object{{"pack", std::move(pack)}, {k.items_key, std::move(items)}};
}

// The list of text ids under `key`; anything else reads as empty.
std::vector<std::string> idList(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_array()) return out;
  // Entries that are not text are skipped, and Reorder numbers what is left: ["a", 5, "b"] gives a
  // and b the positions 0 and 1, not 0 and 2.
  for (const auto& v : it->value().as_array())
    if (v.is_string()) out.emplace_back(v.as_string());
  return out;
}

}  // namespace

// Reads the items afresh, inactive ones included, so the owner's clients get the whole state after
// a change and need not merge a difference. If the items can't be read, the pack still goes out
// with an empty list.
template <class K>
void MemberRoutes<K>::SendPersonalUpdate(db::Querier& q, const typename K::Pack& pack, std::string_view owner) {
  auto items = loadItems<K>(q, pack.id, false);
  json::array list = items ? itemsJSON<K>(*items) : json::array{};
  hooks::SendToUser(owner, K::kind().ev_personal_update, personalBody(K::kind(), db::to_json(pack), std::move(list)));
}

// Two levels of result are unpacked: an error in the outer one is a failed read (500), an empty
// inner one means the member has no pack yet (404).
template <class K>
http::HandlerFn MemberRoutes<K>::GetPersonal(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    auto pack = loadPersonalPack<K>(*d.db, ctx.user_id);
    if (!pack) return internalError(ctx, "Failed to read pack", pack.error());
    if (!*pack) return ctx.error(404, "NOT_FOUND", "No personal pack");
    auto items = loadItems<K>(*d.db, ctx.user_id, false);
    if (!items) return internalError(ctx, "Failed to read pack", items.error());
    ctx.json(200, personalBody(K::kind(), db::to_json(**pack), itemsJSON<K>(*items)));
  };
}

// The lock is held from the count to the insert, so two creates by one member run one after the
// other and the second one gets the 409.
template <class K>
http::HandlerFn MemberRoutes<K>::CreatePersonal(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    const PackKind& k = K::kind();
    std::lock_guard row(PackLock(k, ctx.user_id));
    // Counts by id alone, whatever the visibility, because any row that holds this id would stand
    // in the way of the insert. It is a lambda because it is asked again after a failed insert.
    auto taken = [&] {
      return d.db->scalar_int("SELECT COUNT(*) FROM " + std::string(k.pack_table) + " WHERE id = ?", ctx.user_id);
    };
    auto n = taken();
    if (!n) return internalError(ctx, "Failed to create pack", n.error());
    if (*n && **n > 0) return ctx.error(409, "ALREADY_EXISTS", "Personal pack already exists");
    json::object body;
    // The body is optional here: when it is missing or no JSON object, the pack is made with the
    // default name and no icon.
    if (auto v = ctx.body_json(); v && v->is_object()) body = v->as_object();
    std::string icon = textMember(body, "icon_url");
    // The empty text stands where UpdatePersonal passes the present icon, since a new pack has
    // none. On refusal the check has already written the answer, so the handler just returns.
    if (!utils::require_owned_upload(ctx, *d.db, "icon_url", icon, "", ctx.user_id, {std::string(k.personal_icon_purpose)}))
      return;
    // Trimming comes before the emptiness test, so a name of blanks alone gets the kind's default
    // name instead of an error.
    std::string name(str::trim(textMember(body, "name")));
    if (str::has_control(name)) return ctx.error(400, "BAD_REQUEST", "name must not contain control characters");
    typename K::Pack pack;
    pack.id = ctx.user_id;
    pack.name = name.empty() ? std::string(k.default_personal_name) : name;
    pack.icon_url = icon;
    pack.visibility = "personal";
    pack.position = 0;
    pack.is_active = 1;
    pack.created_by = ctx.user_id;
    // The causes of a failed insert are told apart in order: a pack that exists by now gives 409,
    // a refused writer gets the answer meant for that, and only what remains is reported as an
    // internal error.
    if (auto st = db::insert(*d.db, pack); !st) {
      auto again = taken();  // a create that raced this one
      if (again && *again && **again > 0) return ctx.error(409, "ALREADY_EXISTS", "Personal pack already exists");
      // The owner was removed or banned after the sign-in gate let the request in.
      if (utils::answer_refused_writer(ctx, st.error())) return;
      return internalError(ctx, "Failed to create pack", st.error());
    }
    // Built from the record in memory with an empty item list, without a further query. Event and
    // answer carry the same body.
    json::object out = personalBody(k, db::to_json(pack), json::array{});
    hooks::SendToUser(ctx.user_id, k.ev_personal_update, out);
    ctx.json(201, out);
  };
}

// Changes only the members that were sent: a name or icon that is absent or not text keeps its
// stored value. The lock covers the read and the write, so a second update starts from the result
// of the first.
template <class K>
http::HandlerFn MemberRoutes<K>::UpdatePersonal(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    const PackKind& k = K::kind();
    std::lock_guard row(PackLock(k, ctx.user_id));
    auto found = loadPersonalPack<K>(*d.db, ctx.user_id);
    if (!found) return internalError(ctx, "Failed to update", found.error());
    if (!*found) return ctx.error(404, "NOT_FOUND", "No personal pack");
    // A copy to edit; *found keeps the stored values, against which the new name is compared
    // below.
    typename K::Pack pack = **found;
    auto v = ctx.body_json();
    // Unlike on create, a body is required here.
    if (!v || !v->is_object()) return ctx.error(400, "BAD_REQUEST", "Invalid body");
    const json::object& body = v->as_object();
    bool changed = false;
    std::string old_icon;
    if (auto it = body.find("name"); it != body.end() && it->value().is_string()) {
      std::string name(str::trim(it->value().as_string()));
      if (str::has_control(name)) return ctx.error(400, "BAD_REQUEST", "name must not contain control characters");
      // An empty name is a reset to the default, not an error, so a pack can't end up nameless
      // through this route.
      pack.name = name.empty() ? std::string(k.default_personal_name) : name;
      changed = changed || pack.name != (*found)->name;
    }
    if (auto it = body.find("icon_url"); it != body.end() && it->value().is_string()) {
      std::string icon(it->value().as_string());
      // The present icon is passed along as the old value, so the check can tell an icon sent back
      // unchanged from a new one.
      if (!utils::require_owned_upload(ctx, *d.db, "icon_url", icon, pack.icon_url, ctx.user_id,
                                       {std::string(k.personal_icon_purpose)}))
        return;
      if (icon != pack.icon_url) {
        // The old address is kept aside because the record is overwritten on the next line and the
        // file may be dropped only once the update has gone through.
        old_icon = pack.icon_url;
        pack.icon_url = icon;
        changed = true;
      }
    }
    // With nothing changed no row is written and updated_at stays as it was, yet the event and the
    // 200 below are still sent.
    if (changed) {
      auto r = d.db->exec("UPDATE " + std::string(k.pack_table) +
                              " SET name = ?, icon_url = ?, updated_at = ? WHERE id = ? AND visibility = 'personal'",
                          pack.name, pack.icon_url, db::time_text(time::now()), pack.id);
      // An UPDATE that matches no row is no SQL error. require_changed makes it one, so a pack
      // deleted since the read above gives 404 and not a false success.
      if (auto st = db::require_changed(r, "pack"); !st) {
        if (db::is_row_gone(st.error())) return ctx.error(404, "NOT_FOUND", "No personal pack");
        return internalError(ctx, "Failed to update", st.error());
      }
    }
    // Runs after the UPDATE: had the file gone first and the write then failed, the row would
    // still name an icon that no longer exists.
    if (!old_icon.empty())
      utils::remove_dropped_uploads(*d.db, d.upload_dir, &ctx,
                                    {utils::dropped(old_icon, ctx.user_id, {std::string(k.personal_icon_purpose)})});
    // Read again to pick up the stored updated_at, which the copy in memory lacks. If this read
    // fails, the edited copy is sent, since the change itself has already been made.
    auto again = loadPersonalPack<K>(*d.db, ctx.user_id);
    if (again && *again) pack = **again;
    auto items = loadItems<K>(*d.db, ctx.user_id, false);
    json::object out = personalBody(k, db::to_json(pack), items ? itemsJSON<K>(*items) : json::array{});
    hooks::SendToUser(ctx.user_id, k.ev_personal_update, out);
    ctx.json(200, out);
  };
}

// Rows go first, in one transaction, then the files, then the events. A failure inside the
// transaction leaves pack, items and files as they were.
template <class K>
http::HandlerFn MemberRoutes<K>::DeletePersonal(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    const PackKind& k = K::kind();
    std::lock_guard row(PackLock(k, ctx.user_id));
    auto found = loadPersonalPack<K>(*d.db, ctx.user_id);
    if (!found) return internalError(ctx, "Failed to delete pack", found.error());
    if (!*found) return ctx.error(404, "NOT_FOUND", "No personal pack");
    // Declared outside the transaction because packDrops needs the items' file addresses after
    // their rows are gone.
    std::vector<typename K::Item> items;
    auto st = d.db->transaction([&](db::Tx& tx) -> Status {  // items read where they are deleted
      auto read = loadItems<K>(tx, ctx.user_id, false);
      if (!read) return std::unexpected(read.error());
      items = std::move(*read);
      std::vector<std::string> ids;
      for (const auto& it : items) ids.push_back(it.id);
      // The false makes the cleaning of pins and use records best effort: if it fails, the
      // member's pack is deleted all the same.
      return deletePersonalPack(tx, k, ctx.user_id, ids, false);
    });
    if (!st) {
      if (db::is_row_gone(st.error())) return ctx.error(404, "NOT_FOUND", "No personal pack");
      return internalError(ctx, "Failed to delete pack", st.error());
    }
    utils::remove_dropped_uploads(*d.db, d.upload_dir, &ctx, packDrops<K>(**found, items, ctx.user_id, true));
    // The owner's clients learn that the personal pack is gone, and the broadcast tells everyone
    // to forget the pack id. Both ids in the first event are equal because the pack is keyed by
    // its owner.
    hooks::SendToUser(ctx.user_id, k.ev_admin_delete, json::object{{"user_id", ctx.user_id}, {"pack_id", ctx.user_id}});
    hooks::Broadcast(k.ev_pack_delete, json::object{{"pack_id", ctx.user_id}});
    ctx.status_only(204);
  };
}

// Ownership is settled by the query: the item must lie in the pack whose id is the caller's.
// Another member's item therefore gives the same 404 as one that doesn't exist. The lock is that
// of the whole pack, so item changes also wait for a pack update or deletion.
template <class K>
http::HandlerFn MemberRoutes<K>::UpdatePersonalItem(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    const PackKind& k = K::kind();
    const std::string id(ctx.param("id"));
    std::lock_guard row(PackLock(k, ctx.user_id));
    auto item = db::select_one<typename K::Item>(*d.db, "WHERE id = ? AND pack_id = ? LIMIT 1", id, ctx.user_id);
    if (!item) return internalError(ctx, "Failed to update", item.error());
    if (!*item) return itemNotFound(ctx, k);
    auto v = ctx.body_json();
    if (!v || !v->is_object()) return ctx.error(400, "BAD_REQUEST", "Invalid body");
    const json::object& body = v->as_object();
    typename K::Item rec = **item;
    bool present = false;
    if (auto it = body.find("name"); it != body.end() && it->value().is_string()) {
      rec.name = std::string(str::trim(it->value().as_string()));
      present = true;
    }
    // Only a JSON integer that fits int64_t counts: 3 is taken, while 3.0 and "3" are ignored like
    // an absent member.
    if (auto it = body.find("position"); it != body.end() && it->value().is_int64()) {
      rec.position = it->value().as_int64();
      present = true;
    }
    // Being sent is enough: a value equal to the stored one is still written and moves updated_at,
    // unlike in UpdatePersonal. A body with neither member skips the write.
    if (present) {
      // The pack_id condition is repeated, so the write itself holds to the caller's pack and
      // doesn't lean on the earlier read.
      auto r = d.db->exec("UPDATE " + std::string(k.item_table) +
                              " SET name = ?, position = ?, updated_at = ? WHERE id = ? AND pack_id = ?",
                          rec.name, rec.position, db::time_text(time::now()), id, ctx.user_id);
      if (auto st = db::require_changed(r, "item"); !st) {
        if (db::is_row_gone(st.error())) return itemNotFound(ctx, k);
        return internalError(ctx, "Failed to update", st.error());
      }
    }
    // Fetches the new updated_at; should it fail, the edited copy is returned.
    auto again = db::select_one<typename K::Item>(*d.db, "WHERE id = ? LIMIT 1", id);
    if (again && *again) rec = **again;
    // The event carries the whole pack, the answer just this item. If the pack can't be read, the
    // event is left out and the answer still goes.
    auto pack = loadPersonalPack<K>(*d.db, ctx.user_id);
    if (pack && *pack) SendPersonalUpdate(*d.db, **pack, ctx.user_id);
    ctx.json(200, json::object{{k.item_key, db::to_json(rec)}});
  };
}

// The item is read before its deletion, both to prove that it lies in the caller's pack and to
// keep its file address for the removal afterwards.
template <class K>
http::HandlerFn MemberRoutes<K>::DeletePersonalItem(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    const PackKind& k = K::kind();
    const std::string id(ctx.param("id"));
    std::lock_guard row(PackLock(k, ctx.user_id));
    auto item = db::select_one<typename K::Item>(*d.db, "WHERE id = ? AND pack_id = ? LIMIT 1", id, ctx.user_id);
    if (!item) return internalError(ctx, std::string(k.delete_item_failed), item.error());
    if (!*item) return itemNotFound(ctx, k);
    // The false lets the item go even when its pins or use records can't be cleaned. A row that
    // vanished since the read above is answered as not found.
    if (auto st = deleteItem(*d.db, k, id, false); !st) {
      if (db::is_row_gone(st.error())) return itemNotFound(ctx, k);
      return internalError(ctx, std::string(k.delete_item_failed), st.error());
    }
    utils::remove_dropped_uploads(
        *d.db, d.upload_dir, &ctx,
        {utils::dropped((*item)->file_url, ctx.user_id, {std::string(k.personal_item_purpose)})});
    auto pack = loadPersonalPack<K>(*d.db, ctx.user_id);
    if (pack && *pack) SendPersonalUpdate(*d.db, **pack, ctx.user_id);
    // The id's key is the kind's column name, so a deleted sticker is sent as {"sticker_id": id,
    // "pack_id": owner}.
    hooks::Broadcast(k.ev_item_delete, json::object{{k.item_column, id}, {"pack_id", ctx.user_id}});
    ctx.status_only(204);
  };
}

// Having no pack is no error here: the icon then counts as nothing and the answer is still 200. It
// only reads, so it takes no lock.
template <class K>
http::HandlerFn MemberRoutes<K>::PersonalUsage(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    const PackKind& k = K::kind();
    auto pack = loadPersonalPack<K>(*d.db, ctx.user_id);
    std::string icon = pack && *pack ? (*pack)->icon_url : std::string();
    int64_t used = personalUsedBytes(*d.db, k, d.upload_dir, ctx.user_id, icon);
    auto n = d.db->scalar_int("SELECT COUNT(*) FROM " + std::string(k.item_table) + " WHERE pack_id = ?", ctx.user_id);
    // A count that failed is shown as 0 rather than turning the whole answer into an error.
    ctx.json(200, json::object{{"used_bytes", used},
                               {"quota_bytes", quotaBytes(*d.db, k)},
                               {k.count_key, n && *n ? **n : 0}});
  };
}

// Gathers three sources in a fixed order: public packs, then private packs granted to the member
// or to one of their groups, then the member's own pack. A source that can't be read counts as
// empty, so the others are still shown.
template <class K>
http::HandlerFn MemberRoutes<K>::ListVisible(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    using Pack = typename K::Pack;
    const PackKind& k = K::kind();
    db::Db& db = *d.db;
    auto groups = userGroupIDs(db, ctx.user_id);
    auto pub = db::select<Pack>(db, "WHERE is_active = 1 AND visibility = 'public' ORDER BY position, created_at");
    auto own = db::select_one<Pack>(db, "WHERE id = ? AND visibility = 'personal' AND is_active = 1 LIMIT 1", ctx.user_id);
    std::vector<std::string> granted;
    (void)db.query("SELECT pack_id FROM " + std::string(k.user_grants) + " WHERE user_id = ?",
                   [&](const db::Row& r) { granted.push_back(r.text(0)); }, ctx.user_id);
    if (groups && !groups->empty()) {
      // Runs of 500 bound the number of values in one SQL statement, which SQLite limits. 1200
      // groups make three queries, of 500, 500 and 200.
      for (size_t i = 0; i < groups->size(); i += 500) {
        size_t n = std::min<size_t>(500, groups->size() - i);
        std::vector<db::Value> args(groups->begin() + i, groups->begin() + i + n);
        (void)db.query_v("SELECT pack_id FROM " + std::string(k.group_grants) + " WHERE user_group_id IN (" +
                             db::placeholders(n) + ")",
                         args, [&](const db::Row& r) { granted.push_back(r.text(0)); });
      }
    }
    // A pack granted both directly and through a group comes up twice. If the two copies fell into
    // different runs below, the pack would be listed twice.
    granted = uniqueStrings(granted);
    std::vector<Pack> list = pub ? std::move(*pub) : std::vector<Pack>{};
    if (!granted.empty()) {
      std::vector<Pack> priv;
      // The visibility condition matters as well: a pack that has grants but is now public is
      // already in the list from the first query.
      for (size_t i = 0; i < granted.size(); i += 500) {
        size_t n = std::min<size_t>(500, granted.size() - i);
        std::vector<db::Value> args(granted.begin() + i, granted.begin() + i + n);
        (void)db.query_v("SELECT " + db::columns<Pack>() + " FROM " + std::string(k.pack_table) + " WHERE id IN (" +
                             db::placeholders(n) + ") AND visibility = 'private' AND is_active = 1",
                         args, [&](const db::Row& r) { priv.push_back(db::scan<Pack>(r)); });
      }
      // The rows come from separate runs without an ORDER BY, so they are put in order here, by
      // the same keys as the public packs: position, then created_at.
      std::stable_sort(priv.begin(), priv.end(), [](const Pack& a, const Pack& b) {
        return a.position != b.position ? a.position < b.position : a.created_at < b.created_at;
      });
      list.insert(list.end(), priv.begin(), priv.end());
    }
    if (own && *own) list.push_back(**own);
    json::array packs;
    packs.reserve(list.size());
    for (const auto& p : list) {
      json::object o = db::to_json(p);
      o["is_personal"] = p.visibility == "personal";
      // Only active items are loaded for browsing, whereas the owner's own routes show inactive
      // ones too.
      auto items = loadItems<K>(db, p.id, true);
      o[k.items_key] = items ? itemsJSON<K>(*items) : json::array{};
      packs.push_back(std::move(o));
    }
    ctx.json(200, json::object{{"packs", std::move(packs)}});
  };
}

template <class K>
http::HandlerFn MemberRoutes<K>::Favorites(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    const PackKind& k = K::kind();
    // New pins get position 0, so added_at decides among equals. With a at 0 and b at 1, a later
    // pin c also gets 0, and the order is a, c, b.
    json::array packs = idArray(*d.db, "SELECT pack_id FROM " + std::string(k.pack_pins) +
                                           " WHERE user_id = ? ORDER BY position, added_at", ctx.user_id);
    json::array items = idArray(*d.db, "SELECT " + std::string(k.item_column) + " FROM " + std::string(k.item_pins) +
                                           " WHERE user_id = ? ORDER BY position, added_at", ctx.user_id);
    ctx.json(200, json::object{{"pack_ids", std::move(packs)}, {k.ids_key, std::move(items)}});
  };
}

// One handler body for two routes: `pack` is fixed when the route is registered and chooses
// between pinning a pack and pinning an item.
template <class K>
http::HandlerFn MemberRoutes<K>::Pin(const RouteDeps& d, bool pack) {
  return [d, pack](http::Ctx& ctx) {
    const PackKind& k = K::kind();
    // The route parameter has the same name as the column, so the route's pattern must spell it as
    // k.item_column does.
    const std::string id(ctx.param(pack ? "pack_id" : k.item_column));
    if (id.empty()) return ctx.status_only(400);
    // Table and column go into the SQL as text because names can't be bound. They come from
    // PackKind, while the id from the request is bound as a value.
    const std::string table(pack ? k.pack_pins : k.item_pins), col(pack ? "pack_id" : k.item_column);
    // One statement: a pin made twice, also at once, stays one pin.
    auto r = d.db->exec("INSERT INTO " + table + " (user_id, " + col + ", position, added_at) VALUES (?, ?, 0, ?) "
                                                                       "ON CONFLICT DO NOTHING",
                        ctx.user_id, id, db::time_text(time::now()));
    // A pin that already exists is not an error under ON CONFLICT DO NOTHING, so pinning again
    // also gives 204 and keeps the old position and added_at.
    if (!r) return internalError(ctx, "Failed to pin", r.error());
    ctx.status_only(204);
  };
}

// The number of deleted rows is not looked at: taking off a pin that isn't there gives 204 too, so
// a client may repeat the request.
template <class K>
http::HandlerFn MemberRoutes<K>::Unpin(const RouteDeps& d, bool pack) {
  return [d, pack](http::Ctx& ctx) {
    const PackKind& k = K::kind();
    const std::string id(ctx.param(pack ? "pack_id" : k.item_column));
    const std::string table(pack ? k.pack_pins : k.item_pins), col(pack ? "pack_id" : k.item_column);
    auto r = d.db->exec("DELETE FROM " + table + " WHERE user_id = ? AND " + col + " = ?", ctx.user_id, id);
    if (!r) return internalError(ctx, "Failed to unpin", r.error());
    ctx.status_only(204);
  };
}

// Writes each id's index in the sent list as its position. Pins left out keep their old position,
// and an id that isn't pinned matches no row and is passed over without an error.
template <class K>
http::HandlerFn MemberRoutes<K>::Reorder(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    const PackKind& k = K::kind();
    json::object body;
    if (auto v = ctx.body_json(); v && v->is_object()) body = v->as_object();
    const auto packs = idList(body, "packs");
    const auto items = idList(body, k.items_key);
    const std::string pack_sql = "UPDATE " + std::string(k.pack_pins) + " SET position = ? WHERE user_id = ? AND pack_id = ?";
    const std::string item_sql = "UPDATE " + std::string(k.item_pins) + " SET position = ? WHERE user_id = ? AND " +
                                 std::string(k.item_column) + " = ?";
    // Packs and items share one transaction, so a failure halfway leaves the former order of both.
    // When an id is repeated its last place wins: a, b, a puts b at 1 and a at 2.
    auto st = d.db->transaction([&](db::Tx& tx) -> Status {
      for (size_t i = 0; i < packs.size(); ++i)
        if (auto r = tx.exec(pack_sql, int64_t(i), ctx.user_id, packs[i]); !r) return fail(r.error());
      for (size_t i = 0; i < items.size(); ++i)
        if (auto r = tx.exec(item_sql, int64_t(i), ctx.user_id, items[i]); !r) return fail(r.error());
      return {};
    });
    if (!st) return internalError(ctx, "Failed to reorder", st.error());
    ctx.status_only(204);
  };
}

template <class K>
http::HandlerFn MemberRoutes<K>::Recent(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    const PackKind& k = K::kind();
    json::array ids;
    // The order is the one RecentItemIDs returns; nothing is sorted or filtered here.
    for (auto& id : RecentItemIDs(*d.db, k, ctx.user_id)) ids.emplace_back(id);
    ctx.json(200, json::object{{k.ids_key, std::move(ids)}});
  };
}

// The member bodies live in this .cpp, so other units can link only the kinds instantiated here. A
// further kind needs its own line.
template struct MemberRoutes<Stickers>;
template struct MemberRoutes<Sounds>;

}  // namespace qirova::packs
