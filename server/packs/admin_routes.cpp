// The administration of server packs and of members' personal packs, written once
// over the pack kind; only adding an item differs between stickers and sounds.
#include <boost/json.hpp>

#include "audit/audit.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/text_guard.h"
#include "db/changed.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "hooks/hooks.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "packs/member_ops.h"
#include "packs/routes.h"
#include "packs/shared.h"
#include "packs/sound_validation.h"
#include "utils/file_cleanup.h"
#include "utils/upload_gate.h"
#include "utils/refused_write.h"

namespace qirova::packs {
namespace json = boost::json;
namespace {

// A pack name is one line: CR, LF, NUL and the other C0 controls are refused.
constexpr std::string_view kNameControl = "name must not contain control characters";

// Copies a view into a std::string so that the texts of a pack kind can be joined with + into SQL,
// audit words and messages.
std::string s(std::string_view v) { return std::string(v); }

// Called after the change has been stored, so the result is dropped on purpose: a failed log entry
// must not turn a finished change into an error answer.
void audit(db::Db& db, const http::Ctx& ctx, const std::string& action, const std::string& type, std::string_view id,
           const std::string& details) {
  (void)audit::write_audit_log(db, ctx.user_id, action, type, id, details, ctx.client_ip);
}

// Text lists: absent or null -> nullopt; anything but a list of texts -> error.
std::optional<std::vector<std::string>> textList(const json::object& o, std::string_view key, bool& bad) {
  // Absent and null leave `bad` alone, so a handler can read several members with one flag and
  // test it once at the end.
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_array()) {
    bad = true;
    return std::nullopt;
  }
  // An empty array comes back as an empty list, not as nullopt. The difference matters in a pack
  // update, where an empty grant list clears the grants and an absent one keeps them.
  std::vector<std::string> out;
  for (const auto& v : it->value().as_array()) {
    // One wrong element spoils the whole list: ["a", 1] sets `bad` instead of yielding just "a".
    if (!v.is_string()) {
      bad = true;
      return std::nullopt;
    }
    out.emplace_back(v.as_string());
  }
  return out;
}
// An optional member of the given kind; `bad` set on a wrong type.
std::optional<std::string> optText(const json::object& o, std::string_view key, bool& bad) {
  // An empty text is returned as a value, so a pack update can tell "clear the icon" from "icon
  // not sent".
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_string()) {
    bad = true;
    return std::nullopt;
  }
  return std::string(it->value().as_string());
}
std::optional<int64_t> optInt(const json::object& o, std::string_view key, bool& bad) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  // Whole numbers only: 1.5, "3" and true all set `bad`, and so does a number too large for int64.
  if (!it->value().is_int64()) {
    bad = true;
    return std::nullopt;
  }
  return it->value().as_int64();
}
// A body that does not parse and one that is an array or a plain value look the same to the
// handlers: nullopt, which they answer with 400.
std::optional<json::object> objectBody(const http::Ctx& ctx) {
  auto v = ctx.body_json();
  if (!v || !v->is_object()) return std::nullopt;
  return v->as_object();
}

// `users` chooses between the user and the group grant table, which differ in name and in id
// column. The ids must already be free of repeats and empties, as callers ensure with
// uniqueStrings. The first failed insert is returned so that the surrounding transaction ends with
// that error.
Status insertGrants(db::Tx& tx, const PackKind& k, std::string_view pack_id, bool users, const std::vector<std::string>& ids) {
  const std::string sql = users ? "INSERT INTO " + s(k.user_grants) + " (pack_id, user_id, created_at) VALUES (?, ?, ?)"
                                : "INSERT INTO " + s(k.group_grants) + " (pack_id, user_group_id, created_at) VALUES (?, ?, ?)";
  // Taken once, so the grants of one request share one creation time.
  const std::string now = db::time_text(time::now());
  for (const auto& id : ids)
    if (auto r = tx.exec(sql, pack_id, id, now); !r) return fail(r.error());
  return {};
}

// The handlers for one pack kind. K supplies the row types Pack and Item and, through kind(), the
// table names, JSON keys, event names and paths, so the same code serves stickers and sounds.
// There is no state in here; whatever a handler needs comes from RouteDeps.
template <class K>
struct Admin {
  using Pack = typename K::Pack;
  using Item = typename K::Item;
  static const PackKind& k() { return K::kind(); }

  // The pack named by the path, or the answer already written.
  static std::optional<Pack> requirePack(http::Ctx& ctx, db::Querier& q, std::string_view id) {
    // The result wraps an optional, hence the two tests: a failed read and a missing row are both
    // answered as not found. On nullopt the answer is written, and the caller just returns.
    auto p = db::find<Pack>(q, id);
    if (!p || !*p) {
      packNotFound(ctx, k());
      return std::nullopt;
    }
    return **p;
  }
  static std::optional<Item> requireItem(http::Ctx& ctx, db::Querier& q, std::string_view id) {
    // Same contract as requirePack: on nullopt the answer is already written.
    auto it = db::find<Item>(q, id);
    if (!it || !*it) {
      itemNotFound(ctx, k());
      return std::nullopt;
    }
    return **it;
  }
  // True means the 403 has been written and the caller must return. Items are addressed by their
  // own id, so the pack's visibility has to be looked up separately before a server route may
  // change one.
  static bool refusePersonalItem(http::Ctx& ctx, db::Querier& q, std::string_view pack_id) {
    auto p = db::find<Pack>(q, pack_id);
    if (p && *p && (*p)->visibility == "personal") {
      ctx.error(403, "FORBIDDEN", "Use personal " + s(k().noun) + " endpoints");
      return true;
    }
    return false;
  }

  static http::HandlerFn List(const RouteDeps& d) {
    // The dependencies are captured by value, here and in the other handlers, because the handler
    // runs long after the registering call has returned.
    return [d](http::Ctx& ctx) {
      json::array out;
      // Personal packs are left out, while inactive server packs are included, since is_active is
      // not tested. Creation time settles equal positions, which are common because a new pack
      // gets position 0 unless the request says otherwise.
      auto packs = db::select<Pack>(*d.db, "WHERE visibility IN ('public', 'private') ORDER BY position, created_at");
      if (packs)
        for (const auto& p : *packs) out.push_back(loadPackWithItems<K>(*d.db, p));
      ctx.json(200, json::object{{"packs", std::move(out)}});
    };
  }

  // Checks run from the cheapest to those that read the database, and nothing is stored until they
  // have passed. The pack and its grants are then written by createServerPack, and the stored pack
  // is announced and returned.
  static http::HandlerFn Create(const RouteDeps& d) {
    return [d](http::Ctx& ctx) {
      auto body = objectBody(ctx);
      bool bad = false;
      std::optional<std::string> name, vis, icon;
      std::optional<int64_t> pos;
      std::optional<std::vector<std::string>> groups, users;
      if (body) {
        name = optText(*body, "name", bad);
        vis = optText(*body, "visibility", bad);
        icon = optText(*body, "icon_url", bad);
        pos = optInt(*body, "position", bad);
        groups = textList(*body, "user_group_ids", bad);
        users = textList(*body, "user_ids", bad);
      }
      // One message covers a missing body, a wrong type in any member and a missing name or
      // visibility. A name of blanks counts as missing.
      if (!body || bad || !name || !vis || str::trim(*name).empty()) return ctx.error(400, "BAD_REQUEST", "name is required");
      // Looks at the name as sent, before trimming, so a line break at either end is refused as
      // well.
      if (str::has_control(*name)) return ctx.error(400, "BAD_REQUEST", kNameControl);
      if (*vis != "public" && *vis != "private")
        return ctx.error(400, "BAD_REQUEST", "visibility must be 'public' or 'private'");
      const std::string icon_url = icon.value_or("");
      // Writes its own answer when it refuses. The empty text is the currently stored URL, which a
      // new pack does not have; a request without an icon passes.
      if (!utils::require_owned_upload(ctx, *d.db, "icon_url", icon_url, "", ctx.user_id, {s(k().icon_purpose)})) return;
      auto id = newServerPackID(*d.db);
      if (!id) return internalError(ctx, "Failed to allocate pack id", id.error());
      Pack pack;
      pack.id = *id;
      pack.name = s(str::trim(*name));
      pack.icon_url = icon_url;
      pack.visibility = *vis;
      pack.position = pos.value_or(0);
      pack.is_active = 1;
      pack.created_by = ctx.user_id;
      // Repeated and empty grant ids are dropped rather than failing the creation.
      if (auto st = createServerPack<K>(*d.db, pack, uniqueStrings(groups.value_or(std::vector<std::string>{})),
                                        uniqueStrings(users.value_or(std::vector<std::string>{})));
          !st) {
        // The administrator was removed or banned after the sign-in gate let the request in.
        if (utils::answer_refused_writer(ctx, st.error())) return;
        return internalError(ctx, "Failed to create " + s(k().noun) + " pack", st.error());
      }
      audit(*d.db, ctx, "create_" + s(k().noun) + "_pack", s(k().noun) + "_pack", pack.id,
            "name: " + pack.name + ", visibility: " + pack.visibility);
      // The same view goes to connected clients and to the caller, so both see the pack in one
      // form.
      json::object view = loadPackWithItems<K>(*d.db, pack);
      hooks::Broadcast(k().ev_pack_update, json::object{{"pack", view}});
      ctx.json(201, json::object{{"pack", view}});
    };
  }

  // The place in the list becomes the position: ["b", "a"] stores 0 for b and 1 for a. Packs not
  // named keep the position they had.
  static http::HandlerFn ReorderPacks(const RouteDeps& d) {
    return [d](http::Ctx& ctx) {
      auto body = objectBody(ctx);
      bool bad = false;
      std::optional<std::vector<std::string>> ids;
      if (body) ids = textList(*body, "pack_ids", bad);
      if (!ids || bad) return ctx.error(400, "BAD_REQUEST", "pack_ids is required");
      // One transaction for the whole list, so that readers do not meet a half-applied order.
      auto st = d.db->transaction([&](db::Tx& tx) -> Status {
        // An id that matches no server pack changes nothing and is no error, but it still uses up
        // its number: with ["a", "gone", "b"] the positions are 0 and 2.
        for (size_t i = 0; i < ids->size(); ++i)
          if (auto r = tx.exec("UPDATE " + s(k().pack_table) +
                                   " SET position = ?, updated_at = ? WHERE id = ? AND visibility IN ('public', 'private')",
                               int64_t(i), db::time_text(time::now()), (*ids)[i]);
              !r)
            return fail(r.error());
        return {};
      });
      if (!st) return internalError(ctx, "Failed to reorder", st.error());
      // The pack id is empty because the entry concerns the whole list; the count is that of the
      // ids sent, not of the rows changed.
      audit(*d.db, ctx, "reorder_" + s(k().noun) + "_packs", s(k().noun) + "_pack", "", "count: " + std::to_string(ids->size()));
      ctx.json(200, json::object{{"ok", true}});
    };
  }

  // The grant lists a pack update sent replace the stored ones (kept only on a private pack);
  // a pack made public loses every grant.
  static Status replaceGrants(db::Tx& tx, const std::string& id, bool priv, bool vis_sent,
                              const std::optional<std::vector<std::string>>& groups,
                              const std::optional<std::vector<std::string>>& users) {
    // A list that was not sent is nullopt and leaves the stored grants alone, while an empty one
    // deletes them and inserts nothing.
    if (groups) {
      if (auto r = tx.exec("DELETE FROM " + s(k().group_grants) + " WHERE pack_id = ?", id); !r) return fail(r.error());
      // On a public pack a sent list is removed but not stored again, so grants do not build up
      // where they have no effect.
      if (priv)
        if (auto g = insertGrants(tx, k(), id, false, uniqueStrings(*groups)); !g) return g;
    }
    if (users) {
      if (auto r = tx.exec("DELETE FROM " + s(k().user_grants) + " WHERE pack_id = ?", id); !r) return fail(r.error());
      if (priv)
        if (auto g = insertGrants(tx, k(), id, true, uniqueStrings(*users)); !g) return g;
    }
    // Covers the lists the request did not mention; those it did send were already emptied above.
    if (vis_sent && !priv) {
      if (!groups) (void)tx.exec("DELETE FROM " + s(k().group_grants) + " WHERE pack_id = ?", id);
      if (!users) (void)tx.exec("DELETE FROM " + s(k().user_grants) + " WHERE pack_id = ?", id);
    }
    return {};
  }

  static http::HandlerFn Update(const RouteDeps& d) {
    return [d](http::Ctx& ctx) {
      const std::string id(ctx.param("id"));
      // Two updates of one pack apply one after the other, each to what the other stored.
      std::lock_guard row(PackLock(k(), id));
      // Read after the lock is taken. Read earlier, the pack could be changed by another update
      // before this one compares its icon and visibility.
      auto pack = requirePack(ctx, *d.db, id);
      if (!pack) return;
      // Personal packs share the table with server packs, so the id alone does not keep them out
      // of this route.
      if (pack->visibility == "personal") return ctx.error(403, "FORBIDDEN", "Cannot modify personal packs via admin API");
      auto body = objectBody(ctx);
      bool bad = false;
      std::optional<std::string> name, icon, vis;
      std::optional<int64_t> pos, active;
      std::optional<std::vector<std::string>> groups, users;
      if (body) {
        name = optText(*body, "name", bad);
        icon = optText(*body, "icon_url", bad);
        vis = optText(*body, "visibility", bad);
        pos = optInt(*body, "position", bad);
        active = optInt(*body, "is_active", bad);
        groups = textList(*body, "user_group_ids", bad);
        users = textList(*body, "user_ids", bad);
      }
      if (!body || bad) return ctx.error(400, "BAD_REQUEST", "Invalid request body");
      if (name && str::has_control(*name)) return ctx.error(400, "BAD_REQUEST", kNameControl);
      // Starts as the stored pack and takes over what was sent. It yields the visibility that
      // decides about the grants and serves as the view if the later read fails.
      Pack next = *pack;
      // Only the columns the request sent are written, so a reorder meanwhile keeps its position.
      std::string set;
      std::vector<db::Value> args;
      // Each call adds "col = ?, " and its value, so the order of placeholders and values matches.
      // The trailing comma is wanted, since updated_at follows: name and position give "name = ?,
      // position = ?, updated_at = ?".
      auto column = [&](const char* col, db::Value v) {
        set += std::string(col) + " = ?, ";
        args.push_back(std::move(v));
      };
      std::string dropped_icon;
      // The comma operator puts both steps under the one `if`; splitting it into two statements
      // needs braces.
      if (name) next.name = s(str::trim(*name)), column("name", next.name);
      if (icon) {
        // The stored URL goes along for comparison, because a client may send the icon back
        // unchanged.
        if (!utils::require_owned_upload(ctx, *d.db, "icon_url", *icon, pack->icon_url, ctx.user_id, {s(k().icon_purpose)}))
          return;
        // An unchanged icon must not be marked as dropped, or its file would be removed while the
        // pack still uses it.
        if (*icon != pack->icon_url) {
          dropped_icon = pack->icon_url;
          next.icon_url = *icon;
          column("icon_url", next.icon_url);
        }
      }
      if (vis) {
        if (*vis != "public" && *vis != "private")
          return ctx.error(400, "BAD_REQUEST", "visibility must be 'public' or 'private'");
        next.visibility = *vis;
        column("visibility", next.visibility);
      }
      if (pos) next.position = *pos, column("position", next.position);
      // Stored as sent, like the position; the request can switch a pack off without touching its
      // items or grants.
      if (active) next.is_active = *active, column("is_active", next.is_active);
      auto st = d.db->transaction([&](db::Tx& tx) -> Status {
        // With no column sent, only the grants are replaced and updated_at stays as it was.
        if (!set.empty()) {
          // The time and then the id, after the column values: the order of the last two
          // placeholders in the statement.
          args.emplace_back(db::time_text(time::now()));
          args.emplace_back(id);
          auto r = tx.exec_v("UPDATE " + s(k().pack_table) + " SET " + set +
                                 "updated_at = ? WHERE id = ? AND visibility IN ('public', 'private')",
                             args);
          // An update that matched no row means the pack is gone. It becomes an error here, so no
          // grants are written for it, and is answered as 404 below.
          if (auto gone = db::require_changed(r, "pack"); !gone) return gone;
        }
        // Uses the visibility the pack will have after this request. With only user_ids sent, a
        // private pack stays private and the new list is stored.
        return replaceGrants(tx, id, next.visibility == "private", vis.has_value(), groups, users);
      });
      // Tested before the other failures, since a vanished pack is a plain 404 and not an internal
      // error.
      if (!st && db::is_row_gone(st.error())) return packNotFound(ctx, k());
      // The pack was deleted before its grants committed.
      if (!st && answerRefusedWrite(ctx, *d.db, d.upload_dir, k(), st.error())) return;
      if (!st) return internalError(ctx, "Failed to update " + s(k().noun) + " pack", st.error());
      // Only after the transaction has succeeded. Had it failed, the stored row would still point
      // at the old icon.
      if (!dropped_icon.empty())
        utils::remove_dropped_uploads(*d.db, d.upload_dir, &ctx, {utils::dropped(dropped_icon, "", {s(k().icon_purpose)})});
      // Read again because ReorderPacks takes no pack lock and may have moved the pack in the
      // meantime; clients should get the stored position. If the read fails, `next` is used.
      auto again = db::find<Pack>(*d.db, id);
      if (again && *again) next = **again;
      audit(*d.db, ctx, "update_" + s(k().noun) + "_pack", s(k().noun) + "_pack", id, "updated");
      json::object view = loadPackWithItems<K>(*d.db, next);
      hooks::Broadcast(k().ev_pack_update, json::object{{"pack", view}});
      ctx.json(200, json::object{{"pack", view}});
    };
  }

  // Removes the rows in one transaction, then the files, then tells the clients. Files come after
  // the rows so that a failed delete leaves a pack whose files are still there.
  static http::HandlerFn Delete(const RouteDeps& d) {
    return [d](http::Ctx& ctx) {
      const std::string id(ctx.param("id"));
      // Held until the handler returns, broadcast included. CreateItem takes the same lock, so an
      // item cannot be announced after the delete of its pack.
      std::lock_guard row(PackLock(k(), id));
      auto pack = requirePack(ctx, *d.db, id);
      if (!pack) return;
      if (pack->visibility == "personal") return ctx.error(403, "FORBIDDEN", k().personal_admin_hint);
      // The items are read in the transaction that deletes them: one added meanwhile
      // goes with its file too.
      std::vector<Item> list;
      auto st = d.db->transaction([&](db::Tx& tx) -> Status {
        auto items = loadItems<K>(tx, id, false);
        if (!items) return std::unexpected(items.error());
        list = std::move(*items);
        std::vector<std::string> ids;
        for (const auto& it : list) ids.push_back(it.id);
        return deleteServerPack(tx, k(), id, ids);
      });
      if (!st) {
        // The pack passed the check above but was gone by the time of the delete; the caller gets
        // the same 404 as for an unknown id.
        if (db::is_row_gone(st.error())) return packNotFound(ctx, k());
        return internalError(ctx, "Failed to delete " + s(k().noun) + " pack", st.error());
      }
      utils::remove_dropped_uploads(*d.db, d.upload_dir, &ctx, packDrops<K>(*pack, list, "", false));
      // The name comes from the copy read before the delete, as the row no longer exists.
      audit(*d.db, ctx, "delete_" + s(k().noun) + "_pack", s(k().noun) + "_pack", id, "name: " + pack->name);
      hooks::Broadcast(k().ev_pack_delete, json::object{{"pack_id", id}});
      ctx.status_only(204);
    };
  }

  // Only declared here and specialised for each kind below, because stickers and sounds accept
  // different members and checks. A further kind needs its own specialisation, placed before the
  // first use of its Register.
  static http::HandlerFn CreateItem(const RouteDeps& d);

  // Works like ReorderPacks but within one pack, whose existence and visibility are checked first.
  static http::HandlerFn ReorderItems(const RouteDeps& d) {
    return [d](http::Ctx& ctx) {
      const std::string id(ctx.param("id"));
      auto pack = requirePack(ctx, *d.db, id);
      if (!pack) return;
      if (pack->visibility == "personal") return ctx.error(403, "FORBIDDEN", "Use personal " + s(k().noun) + " endpoints");
      auto body = objectBody(ctx);
      bool bad = false;
      std::optional<std::vector<std::string>> ids;
      // The name of the list member depends on the kind, and the error message below uses the same
      // key.
      if (body) ids = textList(*body, k().ids_key, bad);
      if (!ids || bad) return ctx.error(400, "BAD_REQUEST", s(k().ids_key) + " is required");
      auto st = d.db->transaction([&](db::Tx& tx) -> Status {
        // The pack id in the condition keeps an item of another pack from being moved by this
        // route. An id that does not match is skipped without an error but still takes up its
        // position.
        for (size_t i = 0; i < ids->size(); ++i)
          if (auto r = tx.exec("UPDATE " + s(k().item_table) + " SET position = ?, updated_at = ? WHERE id = ? AND pack_id = ?",
                               int64_t(i), db::time_text(time::now()), (*ids)[i], id);
              !r)
            return fail(r.error());
        return {};
      });
      if (!st) return internalError(ctx, "Failed to reorder", st.error());
      audit(*d.db, ctx, "reorder_" + s(k().items_key), s(k().noun) + "_pack", id, "count: " + std::to_string(ids->size()));
      ctx.json(200, json::object{{"ok", true}});
    };
  }

  // The path names only the item, while the lock belongs to its pack. The item is therefore read
  // twice: once to learn the pack, and again under the lock.
  static http::HandlerFn UpdateItem(const RouteDeps& d) {
    return [d](http::Ctx& ctx) {
      const std::string id(ctx.param("id"));
      auto seen = requireItem(ctx, *d.db, id);
      if (!seen) return;
      std::lock_guard row(PackLock(k(), seen->pack_id));
      // While waiting for the lock, another request may have changed or deleted the item, so the
      // first copy is used for nothing but its pack id.
      auto item = requireItem(ctx, *d.db, id);
      // The order of the two tests matters: refusePersonalItem needs the item's pack id, and each
      // has written its own answer when it stops the request.
      if (!item || refusePersonalItem(ctx, *d.db, item->pack_id)) return;
      auto body = objectBody(ctx);
      bool bad = false;
      std::optional<std::string> name;
      std::optional<int64_t> pos, active;
      if (body) {
        name = optText(*body, "name", bad);
        pos = optInt(*body, "position", bad);
        active = optInt(*body, "is_active", bad);
      }
      if (!body || bad) return ctx.error(400, "BAD_REQUEST", "Invalid body");
      Item next = *item;
      // Only the sent columns: an item reorder meanwhile keeps its position.
      std::string set;
      std::vector<db::Value> args;
      // The comma operators keep all three steps under the `if`, and the text and the value are
      // added together so that placeholders and values stay in step.
      if (name) next.name = s(str::trim(*name)), set += "name = ?, ", args.emplace_back(next.name);
      if (pos) next.position = *pos, set += "position = ?, ", args.emplace_back(next.position);
      if (active) next.is_active = *active, set += "is_active = ?, ", args.emplace_back(next.is_active);
      // Without this test an empty request would change updated_at alone. It still gets the
      // current item as its answer.
      if (!set.empty()) {
        args.emplace_back(db::time_text(time::now()));
        args.emplace_back(id);
        // No row changed means the item is gone, which is answered as 404 instead of reporting an
        // update that did not happen.
        auto r = db::require_changed(d.db->exec_v("UPDATE " + s(k().item_table) + " SET " + set + "updated_at = ? WHERE id = ?", args));
        if (!r && db::is_row_gone(r.error())) return itemNotFound(ctx, k());
        if (!r) return internalError(ctx, "Failed to update " + s(k().noun), r.error());
      }
      // ReorderItems does not take the pack lock, so the position may have changed since the item
      // was read; the stored row is what gets announced.
      auto again = db::find<Item>(*d.db, id);
      if (again && *again) next = **again;
      audit(*d.db, ctx, "update_" + s(k().noun), s(k().noun), id, "updated");
      json::object out = db::to_json(next);
      // The member holding the item is named by the kind, in the event as well as in the answer.
      hooks::Broadcast(k().ev_item_update, json::object{{k().item_key, out}});
      ctx.json(200, json::object{{k().item_key, out}});
    };
  }

  // Finds the pack, locks it and reads the item again, as UpdateItem does, then deletes the row
  // before the file.
  static http::HandlerFn DeleteItem(const RouteDeps& d) {
    return [d](http::Ctx& ctx) {
      const std::string id(ctx.param("id"));
      auto seen = requireItem(ctx, *d.db, id);
      if (!seen) return;
      std::lock_guard row(PackLock(k(), seen->pack_id));
      auto item = requireItem(ctx, *d.db, id);
      if (!item || refusePersonalItem(ctx, *d.db, item->pack_id)) return;
      // A row that is already gone gives 404, so nothing is announced twice when two requests
      // delete the same item.
      if (auto st = deleteItem(*d.db, k(), id, true); !st) {
        if (db::is_row_gone(st.error())) return itemNotFound(ctx, k());
        return internalError(ctx, s(k().delete_item_failed), st.error());
      }
      // Runs after the row has been deleted. The URL comes from the copy read under the lock.
      utils::remove_dropped_uploads(*d.db, d.upload_dir, &ctx, {utils::dropped(item->file_url, "", {s(k().item_purpose)})});
      audit(*d.db, ctx, "delete_" + s(k().noun), s(k().noun), id, "pack: " + item->pack_id + ", name: " + item->name);
      // Carries the pack id too, so a client can find the item in its pack without searching all
      // of them.
      hooks::Broadcast(k().ev_item_delete, json::object{{k().item_column, id}, {"pack_id", item->pack_id}});
      ctx.status_only(204);
    };
  }

  // Zero by default, which is the right sum for a pack that has no items.
  struct PackSums {
    int64_t count = 0, bytes = 0;
  };
  // Item count and byte sum of every pack, in one grouped read.
  static std::unordered_map<std::string, PackSums> sums(db::Querier& q) {
    // A pack without items yields no group and is missing from the map, so callers fall back to an
    // empty PackSums. COALESCE does the same for a pack whose sizes are all NULL.
    std::unordered_map<std::string, PackSums> out;
    (void)q.query("SELECT pack_id, COUNT(*), COALESCE(SUM(size_bytes), 0) FROM " + s(k().item_table) + " GROUP BY pack_id",
                  [&](const db::Row& r) { out[r.text(0)] = PackSums{r.i64(1), r.i64(2)}; });
    return out;
  }

  // Joins the packs with their sums in memory: one grouped read for the items and one for the
  // packs, instead of a query for each pack.
  static http::HandlerFn Storage(const RouteDeps& d) {
    return [d](http::Ctx& ctx) {
      auto all = sums(*d.db);
      int64_t spacks = 0, sitems = 0, sbytes = 0, ppacks = 0, pitems = 0, pbytes = 0;
      json::array per;
      (void)d.db->query("SELECT id, name, visibility FROM " + s(k().pack_table), [&](const db::Row& r) {
        const std::string id = r.text(0), vis = r.text(2);
        // count() comes first because [] would add an entry for a pack that has no items.
        PackSums ps = all.count(id) ? all[id] : PackSums{};
        // Personal packs go into the totals only and are not listed one by one; ListPersonal does
        // that, with paging.
        if (vis == "personal") {
          ++ppacks, pitems += ps.count, pbytes += ps.bytes;
          return;
        }
        ++spacks, sitems += ps.count, sbytes += ps.bytes;
        per.push_back(json::object{{"pack_id", id}, {"name", r.text(1)}, {"visibility", vis}, {k().count_key, ps.count},
                                   {"bytes", ps.bytes}});
      });
      const std::string n(k().noun);
      // The totals cover both groups: 777 bytes in server packs and 1000 in personal ones give
      // 1777. The noun in the key names tells the two kinds apart.
      ctx.json(200, json::object{{"total_bytes", sbytes + pbytes},
                                 {"server_pack_count", spacks},
                                 {"server_" + n + "_count", sitems},
                                 {"server_bytes", sbytes},
                                 {"personal_pack_count", ppacks},
                                 {"personal_" + n + "_count", pitems},
                                 {"personal_bytes", pbytes},
                                 {"per_pack", std::move(per)}});
    };
  }

  // Reads every personal pack, filters and sorts in memory and cuts out the page last. The fill
  // level the rows show is worked out here from the sums and the quota, not read from a column.
  static http::HandlerFn ListPersonal(const RouteDeps& d) {
    return [d](http::Ctx& ctx) {
      const std::string q = str::lower(str::trim(ctx.query("q").value_or("")));
      // A missing or unreadable number becomes 0, which further down means limit 50 and offset 0.
      auto num = [&](const char* key) { return str::to_int(ctx.query(key).value_or("")).value_or(0); };
      int64_t limit = num("limit"), offset = num("offset");
      const int64_t quota = quotaBytes(*d.db, k());
      auto all = sums(*d.db);
      std::vector<PersonalPackRow> rows;
      int64_t total_bytes = 0, total_items = 0;
      (void)d.db->query(
          "SELECT p.id, p.name, p.updated_at, u.username, u.nickname FROM " + s(k().pack_table) +
              " p JOIN users u ON u.id = p.id WHERE p.visibility = 'personal'",
          [&](const db::Row& r) {
            // The pack id doubles as the user id, which is also what the join relies on; a pack
            // whose user no longer exists does not appear.
            PersonalPackRow row{.user_id = r.text(0), .username = r.text(3), .display_name = r.text(4), .pack_name = r.text(1)};
            PackSums ps = all.count(row.user_id) ? all[row.user_id] : PackSums{};
            // Added before the filter, so the byte and item totals describe all the personal packs
            // read, whatever the search text is.
            total_bytes += ps.bytes, total_items += ps.count;
            // A row stays if any of the three names contains the text. Both sides are in lower
            // case, so the search ignores case.
            if (!q.empty() && str::lower(row.username).find(q) == std::string::npos &&
                str::lower(row.display_name).find(q) == std::string::npos &&
                str::lower(row.pack_name).find(q) == std::string::npos)
              return;
            row.item_count = ps.count;
            row.used_bytes = ps.bytes;
            // 576044 bytes of a 1048576-byte quota give about 54.9. A quota of 0 is tested first
            // to avoid dividing by it.
            row.quota_percent = quota > 0 ? double(ps.bytes) / double(quota) * 100.0 : 0;
            // A pack that fills its quota exactly is not over it.
            row.over_quota = ps.bytes > quota;
            row.updated_at = db::time_json(db::parse_time(r.text_view(2)));
            rows.push_back(std::move(row));
          });
      // Before the page is cut, so that the order holds across pages and not just within one.
      sortPersonalRows(rows, ctx.query("sort").value_or(""));
      if (offset < 0) offset = 0;
      // So limit=0 or no limit at all gives 50, and 500 gives 200. The adjusted limit and offset
      // are sent back, and the client can continue from them.
      if (limit < 1) limit = 50;
      if (limit > 200) limit = 200;
      const int64_t n = int64_t(rows.size());
      // An offset beyond the end is pulled back to the end: 500 with 120 rows becomes 120 and
      // yields an empty page. It also bounds the sum in the next line.
      offset = std::min(offset, n);
      const int64_t end = std::min(n, offset + limit);
      json::array items;
      for (int64_t i = offset; i < end; ++i) {
        const auto& r = rows[size_t(i)];
        items.push_back(json::object{{"user_id", r.user_id},       {"username", r.username},
                                     {"display_name", r.display_name}, {"pack_name", r.pack_name},
                                     {k().count_key, r.item_count},  {"used_bytes", r.used_bytes},
                                     {"quota_percent", r.quota_percent}, {"over_quota", r.over_quota},
                                     {"updated_at", r.updated_at}});
      }
      ctx.json(200, json::object{{"total_users_with_pack", n},
                                 {"total_bytes", total_bytes},
                                 {"total_" + s(k().items_key), total_items},
                                 {"quota_bytes", quota},
                                 {"limit", limit},
                                 {"offset", offset},
                                 {"items", std::move(items)}});
    };
  }

  // Takes a user id, which is also the id of that user's personal pack, and returns the pack with
  // its items.
  static http::HandlerFn GetPersonal(const RouteDeps& d) {
    return [d](http::Ctx& ctx) {
      const std::string uid(ctx.param("user_id"));
      auto pack = loadPersonalPack<K>(*d.db, uid);
      if (!pack || !*pack) return packNotFound(ctx, k());
      auto items = loadItems<K>(*d.db, uid, false);
      ctx.json(200, json::object{{"pack", db::to_json(**pack)}, {k().items_key, items ? itemsJSON<K>(*items) : json::array{}}});
    };
  }

  // `exists` tells a user without a row from one who has a name; a failed read counts as no row.
  // Callers put the name into the audit entry and use the flag to decide whether there is someone
  // to notify.
  static std::string ownerName(db::Querier& q, std::string_view uid, bool& exists) {
    auto u = q.scalar_text("SELECT username FROM users WHERE id = ?", uid);
    exists = u && *u;
    return exists ? **u : std::string();
  }

  static http::HandlerFn DeletePersonal(const RouteDeps& d) {
    return [d](http::Ctx& ctx) {
      const std::string uid(ctx.param("user_id"));
      // Keyed by the user id because it is the pack's id, so this is the same lock the routes by
      // pack id would take.
      std::lock_guard row(PackLock(k(), uid));
      auto pack = loadPersonalPack<K>(*d.db, uid);
      if (!pack || !*pack) return packNotFound(ctx, k());
      bool owner = false;
      // Looked up before the delete and kept for the audit entry and the notification that follow
      // it.
      const std::string username = ownerName(*d.db, uid, owner);
      // Outlives the transaction so that the file removal and the item count in the audit entry
      // can use it.
      std::vector<Item> list;
      auto st = d.db->transaction([&](db::Tx& tx) -> Status {  // items read where they are deleted
        auto items = loadItems<K>(tx, uid, false);
        if (!items) return std::unexpected(items.error());
        list = std::move(*items);
        std::vector<std::string> ids;
        for (const auto& it : list) ids.push_back(it.id);
        return deletePersonalPack(tx, k(), uid, ids, true);
      });
      if (!st) {
        if (db::is_row_gone(st.error())) return packNotFound(ctx, k());
        return internalError(ctx, "Failed to delete personal pack", st.error());
      }
      utils::remove_dropped_uploads(*d.db, d.upload_dir, &ctx, packDrops<K>(**pack, list, uid, true));
      // Records the owner's name and the number of items deleted, which cannot be looked up any
      // more once the rows are gone.
      audit(*d.db, ctx, "delete_personal_" + s(k().noun) + "_pack", s(k().noun) + "_pack", uid,
            "owner: " + username + ", " + s(k().noun) + "_count: " + std::to_string(list.size()));
      // The recipient is left empty when the owner's account does not exist.
      notifyPersonalDelete(*d.db, k(), "pack", "", int64_t(list.size()), owner ? uid : "");
      // The owner gets an event of their own, which says that an administrator did it. The
      // broadcast after it lets other clients drop the pack.
      hooks::SendToUser(uid, k().ev_admin_delete, json::object{{"user_id", uid}, {"pack_id", uid}});
      hooks::Broadcast(k().ev_pack_delete, json::object{{"pack_id", uid}});
      ctx.status_only(204);
    };
  }

  static http::HandlerFn DeletePersonalItem(const RouteDeps& d) {
    return [d](http::Ctx& ctx) {
      // The item's path parameter is named by item_column, the same text Register puts into the
      // route; the two have to stay the same.
      const std::string uid(ctx.param("user_id")), iid(ctx.param(k().item_column));
      std::lock_guard row(PackLock(k(), uid));
      // Both ids must match, so an item that belongs to another pack is answered as not found.
      auto item = db::select_one<Item>(*d.db, "WHERE id = ? AND pack_id = ? LIMIT 1", iid, uid);
      if (!item || !*item) return itemNotFound(ctx, k());
      // Also requires that the id in the path has a personal pack, since the item test alone
      // compares nothing but ids.
      auto pack = loadPersonalPack<K>(*d.db, uid);
      if (!pack || !*pack) return packNotFound(ctx, k());
      bool owner = false;
      const std::string username = ownerName(*d.db, uid, owner);
      if (auto st = deleteItem(*d.db, k(), iid, true); !st) {
        if (db::is_row_gone(st.error())) return itemNotFound(ctx, k());
        return internalError(ctx, "Failed to delete personal " + s(k().noun), st.error());
      }
      utils::remove_dropped_uploads(*d.db, d.upload_dir, &ctx,
                                    {utils::dropped((*item)->file_url, uid, {s(k().personal_item_purpose)})});
      audit(*d.db, ctx, "delete_personal_" + s(k().noun), s(k().noun), iid, "owner: " + username + ", name: " + (*item)->name);
      // Passes the item's name and a count of 0, where deleting a whole pack passes an empty name
      // and the number of items.
      notifyPersonalDelete(*d.db, k(), k().noun, (*item)->name, 0, owner ? uid : "");
      // The item id in this event tells the owner's client that a single item went, not the whole
      // pack.
      hooks::SendToUser(uid, k().ev_admin_delete, json::object{{"user_id", uid}, {"pack_id", uid}, {k().item_column, iid}});
      hooks::Broadcast(k().ev_item_delete, json::object{{k().item_column, iid}, {"pack_id", uid}});
      ctx.status_only(204);
    };
  }

  // Puts the permission check in front of each route, so the handlers do not test it themselves; a
  // route added here needs `gate` as well. The fixed words "reorder" and "storage" do not clash
  // with ":id", as there is no POST for a single pack and no GET for a single item.
  static void Register(http::Group& api, const RouteDeps& d) {
    auto gate = perm::RequirePermission(perm::kManageExpressions);
    const std::string packs(k().admin_packs_path), items(k().admin_items_path), personal(k().admin_personal_path);
    api.get(packs, gate, List(d));
    api.post(packs, gate, Create(d));
    api.post(packs + "/reorder", gate, ReorderPacks(d));
    api.patch(packs + "/:id", gate, Update(d));
    api.del(packs + "/:id", gate, Delete(d));
    api.post(packs + "/:id/" + s(k().items_key), gate, CreateItem(d));
    api.post(packs + "/:id/" + s(k().items_key) + "/reorder", gate, ReorderItems(d));
    api.patch(items + "/:id", gate, UpdateItem(d));
    api.del(items + "/:id", gate, DeleteItem(d));
    api.get(items + "/storage", gate, Storage(d));
    api.get(personal, gate, ListPersonal(d));
    api.get(personal + "/:user_id", gate, GetPersonal(d));
    api.del(personal + "/:user_id", gate, DeletePersonal(d));
    // The last parameter takes its name from the kind, and DeletePersonalItem reads it back under
    // that name.
    api.del(personal + "/:user_id/" + s(k().items_key) + "/:" + s(k().item_column), gate, DeletePersonalItem(d));
  }
};

// What the insert of a server item decided inside its transaction.
struct ItemOutcome {
  // Set when the request itself is refused, such as for a full pack. The transaction then ends
  // without an error, which keeps a refusal to the caller apart from a failure of the database.
  std::optional<Refusal> refused;
};

// Adds a sticker to a server pack. The request is checked first, then the limit and the insert
// share one transaction, and the event goes out while the pack is still locked.
template <>
http::HandlerFn Admin<Stickers>::CreateItem(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    const std::string id(ctx.param("id"));
    // Held through STICKER_UPDATE / SOUND_UPDATE: the item is never announced after its pack's delete.
    std::lock_guard row(PackLock(k(), id));
    // Read under the lock, so a delete through these routes cannot slip in between this check and
    // the insert.
    auto pack = requirePack(ctx, *d.db, id);
    if (!pack) return;
    if (pack->visibility == "personal") return ctx.error(403, "FORBIDDEN", "Use personal sticker endpoints");
    auto body = objectBody(ctx);
    bool bad = false;
    std::optional<std::string> name, file, thumb;
    std::optional<int64_t> w, h, pos;
    if (body) {
      name = optText(*body, "name", bad), file = optText(*body, "file_url", bad), thumb = optText(*body, "thumbnail_url", bad);
      w = optInt(*body, "width", bad), h = optInt(*body, "height", bad), pos = optInt(*body, "position", bad);
    }
    // An empty file_url counts as missing, and a wrong type in an optional member such as width
    // gives this same message.
    if (!body || bad || !name || str::trim(*name).empty() || !file || file->empty())
      return ctx.error(400, "BAD_REQUEST", "name and file_url are required");
    // The file must be the caller's own upload and made for stickers; an upload with another
    // purpose is refused as well.
    if (!utils::require_owned_upload(ctx, *d.db, "file_url", *file, "", ctx.user_id, {"sticker"})) return;
    const std::string t = thumb.value_or("");
    // The thumbnail is judged against the sticker's file, not by ownership, so another upload of
    // the same caller does not pass.
    if (!utils::sticker_thumbnail_allowed(*file, t)) return utils::reject_unowned_upload(ctx, "thumbnail_url", t);
    // The size is measured from the file on disk and not taken from the request, because the
    // storage sums are built from it.
    db::Sticker st{.id = crypto::uuid_v4(), .pack_id = id, .name = s(str::trim(*name)), .file_url = *file,
                   .thumbnail_url = t, .width = w.value_or(0), .height = h.value_or(0),
                   .size_bytes = fileSizeBytes(d.upload_dir, *file), .position = pos.value_or(0), .is_active = 1};
    ItemOutcome out;
    // The count against the limit and the insert hold the write lock together.
    auto tx = d.db->transaction([&](db::Tx& tx) -> Status {
      // Read inside the transaction, so a changed limit applies to the very next sticker.
      const int64_t max = db::get_int_setting(tx, k().max_items_key, k().max_items_default);
      auto n = tx.scalar_int("SELECT COUNT(*) FROM stickers WHERE pack_id = ?", id);
      if (!n) return fail(n.error());
      // The pack is full once the count reaches the limit: with a limit of 2, a count of 1 still
      // inserts and a count of 2 is refused.
      if ((*n ? **n : 0) >= max) {
        out.refused = Refusal{400, "BAD_REQUEST", "Pack has reached max " + std::to_string(max) + " stickers", {}};
        return {};
      }
      return db::insert(tx, st);
    });
    // The upload is handed over as well, since no sticker row came to refer to it.
    if (!tx && answerRefusedWrite(ctx, *d.db, d.upload_dir, k(), tx.error(), {utils::dropped(*file, "", {"sticker"})}))
      return;
    if (!tx) return internalError(ctx, "Failed to create sticker", tx.error());
    // Looked at only after the transaction has succeeded. At this point a set refusal means that
    // nothing was inserted.
    if (out.refused) return answer(ctx, *out.refused);
    audit(*d.db, ctx, "upload_sticker", "sticker", st.id, "pack: " + id + ", name: " + st.name);
    json::object j = db::to_json(st);
    hooks::Broadcast("STICKER_UPDATE", json::object{{"sticker", j}});
    ctx.json(201, json::object{{"sticker", j}});
  };
}

// Same frame as for stickers, but the file has to be measured, so buildValidatedSound does the
// checks and fills the row instead of this handler.
template <>
http::HandlerFn Admin<Sounds>::CreateItem(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    const std::string id(ctx.param("id"));
    // Held through STICKER_UPDATE / SOUND_UPDATE: the item is never announced after its pack's delete.
    std::lock_guard row(PackLock(k(), id));
    auto pack = requirePack(ctx, *d.db, id);
    if (!pack) return;
    if (pack->visibility == "personal") return ctx.error(403, "FORBIDDEN", "Use personal sound endpoints");
    auto body = objectBody(ctx);
    bool bad = false;
    std::optional<std::string> name, file, mime;
    std::optional<int64_t> dur, pos;
    if (body) {
      name = optText(*body, "name", bad), file = optText(*body, "file_url", bad), mime = optText(*body, "mime_type", bad);
      dur = optInt(*body, "duration_ms", bad), pos = optInt(*body, "position", bad);
    }
    if (!body || bad || !name || str::trim(*name).empty() || !file || file->empty())
      return ctx.error(400, "BAD_REQUEST", "name and file_url are required");
    if (!utils::require_owned_upload(ctx, *d.db, "file_url", *file, "", ctx.user_id, {"sfx"})) return;
    ItemOutcome out;
    // Declared outside the transaction because the audit entry, the event and the answer need the
    // finished row.
    db::Sound sound;
    auto tx = d.db->transaction([&](db::Tx& tx) -> Status {
      // Runs in the transaction of the insert, so the limits it checks still hold when the row is
      // written. An unsent duration goes in as 0, which leaves the measured length to be stored: a
      // one-second file gets 1000.
      auto built = buildValidatedSound(tx, d.upload_dir, &ctx,
                                       SoundDraft{.pack_id = id, .name = *name, .mime_type = mime.value_or(""),
                                                  .duration_ms = dur.value_or(0), .position = pos.value_or(0),
                                                  .file = utils::dropped(*file, "", {"sfx"})});
      // A refusal is passed out through `out` while the transaction itself ends normally and
      // without an insert.
      if (!built) {
        out.refused = built.error();
        return {};
      }
      // Taken whole from the validation, so the stored duration may differ from the one in the
      // request.
      sound = *built;
      return db::insert(tx, sound);
    });
    if (!tx && answerRefusedWrite(ctx, *d.db, d.upload_dir, k(), tx.error(), {utils::dropped(*file, "", {"sfx"})}))
      return;
    if (!tx) return internalError(ctx, "Failed to create sound", tx.error());
    if (out.refused) return answer(ctx, *out.refused);
    // Logs the duration that was stored, not the one the client sent.
    audit(*d.db, ctx, "upload_sound", "sound", sound.id,
          "pack: " + id + ", name: " + sound.name + ", duration_ms: " + std::to_string(sound.duration_ms));
    json::object j = db::to_json(sound);
    hooks::Broadcast("SOUND_UPDATE", json::object{{"sound", j}});
    ctx.json(201, json::object{{"sound", j}});
  };
}

}  // namespace

// One call sets up both kinds, on the separate paths their kind() gives. It stands after the two
// CreateItem specialisations because using Register makes the compiler need them.
void register_pack_admin_routes(http::Group& api, const RouteDeps& deps) {
  Admin<Stickers>::Register(api, deps);
  Admin<Sounds>::Register(api, deps);
}

}  // namespace qirova::packs
