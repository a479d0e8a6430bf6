/*
 * Holds the steps that the handlers of sticker and sound packs have in common: loading and JSON,
 * storage sums, creation and deletion, error answers and notices to owners. Functions that handle
 * whole records are templates over K, while those that only run SQL take a PackKind. Deletion is
 * split in two: the delete functions remove rows in one transaction, and packDrops lists the files
 * for the caller to remove afterwards. PackLock is only handed out here, so a caller that reads
 * and then writes must hold it around both. The state kept here is the owner notifier, guarded by
 * its mutex.
 */
#include "packs/shared.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <boost/json.hpp>
#include <unordered_set>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/timeutil.h"
#include "common/row_lock.h"
#include "db/attachments.h"
#include "db/changed.h"
#include "db/record.h"
#include "db/relations.h"
#include "db/schema_accounts.h"
#include "db/schema_channels.h"
#include "hooks/hooks.h"
#include "utils/refused_write.h"
#include "http/redact.h"

namespace qirova::packs {
namespace json = boost::json;

// Drops empty strings and repeats and keeps the order of first appearance: b, "", a, b becomes b,
// a.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  // The views point into `in`, so the set is valid only while that vector stays unchanged.
  std::unordered_set<std::string_view> seen;
  out.reserve(in.size());
  for (const auto& s : in) {
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(s);
  }
  return out;
}

// An empty result means "no file of ours": no upload folder set, an address outside /uploads/, or
// a name that is_plain_upload_name turns down. With the folder /data/uploads, the address
// /uploads/a.png becomes /data/uploads/a.png.
std::string uploadsPathFromURL(const std::string& upload_dir, std::string_view url) {
  constexpr std::string_view kPrefix = "/uploads/";
  if (upload_dir.empty() || !url.starts_with(kPrefix)) return {};
  std::string_view name = url.substr(kPrefix.size());
  // Must come before the join, since the name is appended to the path as it stands.
  if (!db::is_plain_upload_name(name)) return {};
  std::string path = upload_dir;
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

// 0 stands for an empty file as well as for a missing one, a folder or an address that is no
// upload. A sum over files thus goes on when one is gone.
int64_t fileSizeBytes(const std::string& upload_dir, std::string_view url) {
  std::string path = uploadsPathFromURL(upload_dir, url);
  if (path.empty()) return 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return int64_t(st.st_size);
}

// A personal pack uses its owner's user id as pack id, so a server pack must not get an id that
// belongs to a user. A clash is tried again, up to three times; a failed query ends the search at
// once.
Result<std::string> newServerPackID(db::Querier& q) {
  for (int i = 0; i < 3; ++i) {
    std::string id = crypto::uuid_v4();
    auto n = q.scalar_int("SELECT COUNT(*) FROM users WHERE id = ?", id);
    if (!n) return std::unexpected(n.error());
    if (!*n || **n == 0) return id;
  }
  return fail("failed to allocate pack id");
}

void packNotFound(http::Ctx& ctx, const PackKind& k) { ctx.error(404, "NOT_FOUND", k.pack_not_found); }
void itemNotFound(http::Ctx& ctx, const PackKind& k) { ctx.error(404, "NOT_FOUND", k.item_not_found); }

// Returns true when it has answered the request, so the caller must stop there. False means that
// the error is of another sort and nothing has been sent or removed.
bool answerRefusedWrite(http::Ctx& ctx, db::Querier& q, const std::string& upload_dir, const PackKind& k,
                        const Error& e, std::vector<utils::DroppedUpload> dropped) {
  if (!db::is_named_row_gone(e) && !db::is_writer_refused(e)) return false;
  // The write didn't happen, so the uploads the caller names as meant for it are given up before
  // the answer goes out.
  if (!dropped.empty()) utils::remove_dropped_uploads(q, upload_dir, &ctx, std::move(dropped));
  // A refused writer gets the answer for that; what is left after it is a named row that is gone,
  // reported as a missing pack.
  if (utils::answer_refused_writer(ctx, e)) return true;
  ctx.error(404, "NOT_FOUND", k.pack_not_found);
  return true;
}

// The client sees only `message`; the database's own error text goes to the log.
void internalError(http::Ctx& ctx, std::string_view message, const Error& e) {
  if (utils::answer_refused_writer(ctx, e)) return;  // the writer's lock-out, not a failure
  http::LogWithReq(&ctx, log::Level::Error, std::string("[packs] ") + std::string(message),
                   log::Attr{"error", json::string(e.message)});
  ctx.error(500, "INTERNAL_ERROR", message);
}

// A failure is handed on rather than read as "no groups", so the caller decides what it means.
Result<std::vector<std::string>> userGroupIDs(db::Querier& q, std::string_view user_id) {
  std::vector<std::string> out;
  auto st = q.query("SELECT group_id FROM user_group_members WHERE user_id = ?",
                    [&](const db::Row& r) { out.push_back(r.text(0)); }, user_id);
  if (!st) return std::unexpected(st.error());
  return out;
}

// Looks for a direct grant first and asks about groups only without one. A query that fails counts
// as no grant, so errors end in refusal, not in access.
bool privatePackGranted(db::Querier& q, const PackKind& k, std::string_view pack_id, std::string_view user_id,
                        const std::vector<std::string>& groups) {
  auto direct = q.scalar_int("SELECT COUNT(*) FROM " + std::string(k.user_grants) + " WHERE pack_id = ? AND user_id = ?",
                             pack_id, user_id);
  if (direct && *direct && **direct > 0) return true;
  for (size_t i = 0; i < groups.size(); i += 500) {
    size_t n = std::min<size_t>(500, groups.size() - i);
    std::string sql = "SELECT COUNT(*) FROM " + std::string(k.group_grants) + " WHERE pack_id = ? AND user_group_id IN (" +
                      db::placeholders(n) + ")";
    // The order must follow the placeholders: the pack id first, then the groups. A full run of
    // 500 groups therefore binds 501 values.
    std::vector<db::Value> args{db::Value(std::string(pack_id))};
    args.insert(args.end(), groups.begin() + i, groups.begin() + i + n);
    int64_t found = 0;
    auto st = q.query_v(sql, args, [&](const db::Row& r) { found = r.i64(0); });
    if (st && found > 0) return true;
  }
  return false;
}

// Ties in position are settled by created_at, so items with equal positions keep the order in
// which they were made. An unknown pack gives an empty list, not an error.
template <class K>
Result<std::vector<typename K::Item>> loadItems(db::Querier& q, std::string_view pack_id, bool active_only) {
  return db::select<typename K::Item>(q, active_only ? "WHERE pack_id = ? AND is_active = 1 ORDER BY position, created_at"
                                                     : "WHERE pack_id = ? ORDER BY position, created_at",
                                      pack_id);
}

// The id alone would not do: the visibility condition keeps a server pack from being taken for a
// personal one. No such pack is an empty optional, apart from a failed read.
template <class K>
Result<std::optional<typename K::Pack>> loadPersonalPack(db::Querier& q, std::string_view user_id) {
  return db::select_one<typename K::Pack>(q, "WHERE id = ? AND visibility = 'personal' LIMIT 1", user_id);
}

template <class K>
json::array itemsJSON(const std::vector<typename K::Item>& items) {
  json::array a;
  a.reserve(items.size());
  for (const auto& it : items) a.push_back(db::to_json(it));
  return a;
}

namespace {

// Sorting by rowid keeps the order the same from read to read. A failed query gives the ids read
// so far, usually none.
std::vector<std::string> grantIDs(db::Querier& q, std::string_view table, std::string_view column, std::string_view pack) {
  std::vector<std::string> out;
  std::string sql = "SELECT " + std::string(column) + " FROM " + std::string(table) + " WHERE pack_id = ? ORDER BY rowid";
  (void)q.query(sql, [&](const db::Row& r) { out.push_back(r.text(0)); }, pack);
  return out;
}

json::array toArray(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace

// The fuller view of a pack, with item count, total size and grants. Inactive items are included
// in the list, the count and the sum, and unreadable items show as none.
template <class K>
json::object loadPackWithItems(db::Querier& q, const typename K::Pack& pack) {
  const PackKind& k = K::kind();
  json::object o = db::to_json(pack);
  auto items = loadItems<K>(q, pack.id, false);
  std::vector<typename K::Item> list = items ? std::move(*items) : std::vector<typename K::Item>{};
  int64_t total = 0;
  // Adds the sizes stored in the rows; the files on disk are not looked at.
  for (const auto& it : list) total += it.size_bytes;
  o[k.items_key] = itemsJSON<K>(list);
  // Grants mean something only for private packs. Even then a key is left out when its list is
  // empty, so a reader must take a missing key as "none".
  if (pack.visibility == "private") {
    auto groups = grantIDs(q, k.group_grants, "user_group_id", pack.id);
    auto users = grantIDs(q, k.user_grants, "user_id", pack.id);
    if (!groups.empty()) o["user_group_ids"] = toArray(groups);
    if (!users.empty()) o["user_ids"] = toArray(users);
  }
  o[k.count_key] = int64_t(list.size());
  o["total_size_bytes"] = total;
  return o;
}

// Items count by the size stored in their rows, the icon by its file's size on disk. If the sum
// fails, `err` is filled when given and the result covers the icon alone, so a caller that
// enforces a limit has to look at `err`.
int64_t personalUsedBytes(db::Querier& q, const PackKind& k, const std::string& upload_dir, std::string_view owner,
                          std::string_view icon_url, Error* err) {
  auto sum = q.scalar_int("SELECT COALESCE(SUM(size_bytes), 0) FROM " + std::string(k.item_table) + " WHERE pack_id = ?",
                          owner);
  if (!sum && err) *err = sum.error();
  int64_t used = sum && *sum ? **sum : 0;
  if (!icon_url.empty()) used += fileSizeBytes(upload_dir, icon_url);
  return used;
}

// The setting is in units of 2^20 bytes, so 5 becomes 5242880.
int64_t quotaBytes(db::Querier& q, const PackKind& k) {
  int64_t mb = db::get_int_setting(q, k.quota_key, k.quota_default_mb);
  // Without this cap a huge setting would overflow in the shift. The largest value let through is
  // 8796093022207, which gives 9223372036853727232 bytes and still fits int64_t.
  if (mb > (INT64_MAX >> 20)) mb = INT64_MAX >> 20;
  return mb << 20;
}

// The pack row goes in first, because the grants refer to its id, and all of it shares one
// transaction: if one grant fails, no pack is left behind.
template <class K>
Status createServerPack(db::Db& db, typename K::Pack& pack, const std::vector<std::string>& group_ids,
                        const std::vector<std::string>& user_ids) {
  const PackKind& k = K::kind();
  return db.transaction([&](db::Tx& tx) -> Status {
    if (auto st = db::insert(tx, pack); !st) return st;
    // For any other visibility the given groups and users are ignored without an error.
    if (pack.visibility != "private") return {};
    // Taken once, so the grants of one creation carry the same time.
    const std::string now = db::time_text(time::now());
    for (const auto& g : group_ids) {
      if (g.empty()) continue;
      auto r = tx.exec("INSERT INTO " + std::string(k.group_grants) + " (pack_id, user_group_id, created_at) VALUES (?, ?, ?)",
                       pack.id, g, now);
      if (!r) return fail(r.error());
    }
    for (const auto& u : user_ids) {
      if (u.empty()) continue;
      auto r = tx.exec("INSERT INTO " + std::string(k.user_grants) + " (pack_id, user_id, created_at) VALUES (?, ?, ?)",
                       pack.id, u, now);
      if (!r) return fail(r.error());
    }
    return {};
  });
}

namespace {

// Deletes the rows of `table` whose `column` is one of the ids (runs of 500).
Status deleteWhereIn(db::Querier& q, std::string_view table, std::string_view column, const std::vector<std::string>& ids) {
  // With no ids the loop doesn't run, so an empty IN () is never built. A failure in a later run
  // leaves the earlier runs deleted unless the caller's transaction undoes them.
  for (size_t i = 0; i < ids.size(); i += 500) {
    size_t n = std::min<size_t>(500, ids.size() - i);
    std::string sql = "DELETE FROM " + std::string(table) + " WHERE " + std::string(column) + " IN (" + db::placeholders(n) + ")";
    std::vector<db::Value> args(ids.begin() + i, ids.begin() + i + n);
    auto r = q.exec_v(sql, args);
    if (!r) return fail(r.error());
  }
  return {};
}

// Matching no row counts as success here, which suits rows that may not exist, such as grants.
// Where a row must exist, require_changed is used instead.
Status execOne(db::Querier& q, const std::string& sql, std::string_view arg) {
  auto r = q.exec(sql, arg);
  if (!r) return fail(r.error());
  return {};
}

// Pins and use records of the items.
Status deleteItemTraces(db::Querier& q, const PackKind& k, const std::vector<std::string>& item_ids, bool strict) {
  // With `strict` the first failure is returned at once, otherwise both steps are tried and
  // success is reported. The callers below pass true and get their leniency from a savepoint,
  // which also undoes a half-done cleaning.
  if (item_ids.empty()) return {};
  auto pins = deleteWhereIn(q, k.item_pins, k.item_column, item_ids);
  if (!pins && strict) return pins;
  auto uses = deleteWhereIn(q, k.usage_table, k.item_column, item_ids);
  if (!uses && strict) return uses;
  return {};
}

}  // namespace

// The noun is part of the key because a member's sticker pack and sound pack have the same id.
// "sticker:" and "sound:" in front keep the two from waiting for each other.
common::RankedMutex& PackLock(const PackKind& k, std::string_view pack_id) {
  return common::RowLock(common::RowKind::Pack, std::string(k.noun) + ":" + std::string(pack_id));
}

// The caller supplies item_ids and must read them before this call: pins and use records are found
// by item id, and once the items are deleted nothing here could look those ids up.
Status deleteServerPack(db::Querier& q, const PackKind& k, std::string_view pack_id,
                        const std::vector<std::string>& item_ids) {
  const std::string items(k.item_table), groups(k.group_grants), users(k.user_grants), pins(k.pack_pins),
      packs(k.pack_table);
  return db::atomically(q, [&](db::Tx& tx) -> Status {
    if (auto st = execOne(tx, "DELETE FROM " + items + " WHERE pack_id = ?", pack_id); !st) return st;
    if (auto st = execOne(tx, "DELETE FROM " + groups + " WHERE pack_id = ?", pack_id); !st) return st;
    if (auto st = execOne(tx, "DELETE FROM " + users + " WHERE pack_id = ?", pack_id); !st) return st;
    if (auto st = execOne(tx, "DELETE FROM " + pins + " WHERE pack_id = ?", pack_id); !st) return st;
    if (auto st = deleteItemTraces(tx, k, item_ids, true); !st) return st;
    // Comes last and demands a deleted row. If the pack was already gone, the error undoes the
    // deletions above, and the caller can answer 404.
    return db::require_changed(tx.exec("DELETE FROM " + packs + " WHERE id = ?", pack_id), "pack");
  });
}

// With `strict`, a failed cleaning of pins or use records stops the deletion. Without it the
// cleaning runs in a savepoint whose result is ignored, so its failure rolls back that part alone
// and the item still goes.
Status deleteItem(db::Db& db, const PackKind& k, std::string_view item_id, bool strict) {
  return db.transaction([&](db::Tx& tx) -> Status {
    std::vector<std::string> one{std::string(item_id)};
    if (strict) {
      if (auto st = deleteItemTraces(tx, k, one, true); !st) return st;
    } else {
      // The owner's deletion: a failed pin or use step must not undo the rest.
      (void)tx.savepoint([&](db::Tx& sp) { return deleteItemTraces(sp, k, one, true); });
    }
    // An item that is already gone becomes a row-gone error, which DeletePersonalItem turns into
    // 404.
    return db::require_changed(tx.exec("DELETE FROM " + std::string(k.item_table) + " WHERE id = ?", item_id), "item");
  });
}

// `owner` is also the pack's id. Any Querier will do, so the work can run inside a transaction
// that is already open, as DeletePersonal does in order to read the items in the same one.
Status deletePersonalPack(db::Querier& q, const PackKind& k, std::string_view owner,
                          const std::vector<std::string>& item_ids, bool strict) {
  return db::atomically(q, [&](db::Tx& tx) -> Status {
    if (auto st = execOne(tx, "DELETE FROM " + std::string(k.item_table) + " WHERE pack_id = ?", owner); !st) return st;
    // The visibility condition keeps this from removing a server pack. If no personal pack
    // matches, the check below fails and the items deleted above come back.
    auto pack = tx.exec("DELETE FROM " + std::string(k.pack_table) + " WHERE id = ? AND visibility = 'personal'", owner);
    if (auto st = db::require_changed(pack, "pack"); !st) return st;
    // Strict callers get a cleaning error as their result, which undoes the whole deletion. For
    // the others the savepoint after this line confines the damage to the cleaning.
    if (strict) return deleteItemTraces(tx, k, item_ids, true);
    (void)tx.savepoint([&](db::Tx& sp) { return deleteItemTraces(sp, k, item_ids, true); });
    return {};
  });
}

// Only builds the list and removes nothing. It needs the records as read before the deletion,
// because they hold the file addresses. `personal` chooses the upload purposes, which differ
// between personal and server packs.
template <class K>
std::vector<utils::DroppedUpload> packDrops(const typename K::Pack& pack, const std::vector<typename K::Item>& items,
                                            std::string_view owner, bool personal) {
  const PackKind& k = K::kind();
  std::string icon_purpose(personal ? k.personal_icon_purpose : k.icon_purpose);
  std::string item_purpose(personal ? k.personal_item_purpose : k.item_purpose);
  std::vector<utils::DroppedUpload> out;
  if (!pack.icon_url.empty()) out.push_back(utils::dropped(pack.icon_url, std::string(owner), {icon_purpose}));
  for (const auto& it : items)
    if (!it.file_url.empty()) out.push_back(utils::dropped(it.file_url, std::string(owner), {item_purpose}));
  return out;
}

// Sizes, percentages and times sort from high to low, names from a to z; an unknown `sort` falls
// back to used bytes. Equal rows go by user id, so the order doesn't depend on how the rows came
// in: c with 30, then a and b with 10 each.
void sortPersonalRows(std::vector<PersonalPackRow>& rows, std::string_view sort) {
  auto tie = [](const PersonalPackRow& a, const PersonalPackRow& b) { return a.user_id < b.user_id; };
  if (sort == "percent") {
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
      return a.quota_percent != b.quota_percent ? a.quota_percent > b.quota_percent : tie(a, b);
    });
  } else if (sort == "updated") {
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
      return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : tie(a, b);
    });
  } else if (sort == "username") {
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
      // Compared in lower case, so Bob and bob count as equal and their user ids decide.
      std::string la = str::lower(a.username), lb = str::lower(b.username);
      return la != lb ? la < lb : tie(a, b);
    });
  } else {
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
      return a.used_bytes != b.used_bytes ? a.used_bytes > b.used_bytes : tie(a, b);
    });
  }
}

namespace {
std::mutex notifier_mu;
// A static inside a function is built at first use, so it is there no matter how early
// SetOwnerNotifier is called. Access goes through notifier_mu.
OwnerNotifier& notifier() {
  static OwnerNotifier fn;
  return fn;
}
}  // namespace

// Setting an empty function goes back to the built-in way of notifyPersonalDelete, which stores
// the notice itself.
void SetOwnerNotifier(OwnerNotifier fn) {
  std::lock_guard lock(notifier_mu);
  notifier() = std::move(fn);
}

// `kind` is "pack" for a whole pack, where `count` is used, or the kind's noun for one item, where
// `item_name` is used. Any other value sends nothing. Failures are only logged, so a lost notice
// doesn't fail the deletion that caused it.
void notifyPersonalDelete(db::Querier& q, const PackKind& k, std::string_view kind, std::string_view item_name,
                          int64_t count, std::string_view owner_id) {
  if (owner_id.empty()) return;
  // Whatever is not a sticker gets the sound texts, so a third kind would need its own texts here.
  const bool sticker = k.noun == "sticker";
  db::Notification n;
  n.id = crypto::uuid_v4();
  n.user_id = std::string(owner_id);
  n.type = sticker ? "sticker_admin_delete" : "sound_admin_delete";
  if (kind == "pack") {
    n.title = sticker ? "你的個人貼圖類別已被管理員移除" : "你的個人音效類別已被管理員移除";
    n.body = std::to_string(count) + (sticker ? " 張個人貼圖已被管理員刪除" : " 個個人音效已被管理員刪除");
  } else if (kind == k.noun) {
    n.title = sticker ? "你的個人貼圖已被管理員移除" : "你的個人音效已被管理員移除";
    n.body = "「" + std::string(item_name) + "」已被管理員刪除";
  } else {
    return;
  }
  // The function is copied under the lock and called outside it. A slow notifier then holds up
  // nobody, and one that calls SetOwnerNotifier itself doesn't lock up.
  OwnerNotifier send;
  {
    std::lock_guard lock(notifier_mu);
    send = notifier();
  }
  // A notifier that is set takes over the whole delivery: the insert and both events below are
  // skipped, even when it reports a failure.
  if (send) {
    if (auto st = send(n.user_id, n.type, n.title, n.body); !st)
      log::warn("[packs] owner notice not stored",
                {{"user_id", boost::json::string(n.user_id)}, {"error", boost::json::string(st.error().message)}});
    return;
  }
  n.created_at = time::now();
  // Stored before the events go out, so a client isn't told of a notice that was not saved.
  if (auto st = db::insert(q, n); !st) {
    log::warn("[packs] owner notice not stored", {{"user_id", boost::json::string(n.user_id)}, {"error", boost::json::string(st.error().message)}});
    return;
  }
  hooks::SendToUser(n.user_id, "NOTIFICATION_NEW", db::to_json(n));
  // Counted after the insert, so the new notice is included. If the count fails, only the count
  // event is left out.
  auto unread = q.scalar_int("SELECT COUNT(*) FROM notifications WHERE user_id = ? AND read_at IS NULL", n.user_id);
  if (unread) hooks::SendToUser(n.user_id, "NOTIFICATION_COUNT", json::object{{"count", *unread ? **unread : 0}});
}

// Instantiates the templates of this file for one kind, because their bodies are visible only
// here. A new template that other units call must be added to this list, or linking fails.
#define QIROVA_PACK_KIND(K)                                                                                          \
  template Result<std::vector<K::Item>> loadItems<K>(db::Querier&, std::string_view, bool);                         \
  template Result<std::optional<K::Pack>> loadPersonalPack<K>(db::Querier&, std::string_view);                      \
  template json::array itemsJSON<K>(const std::vector<K::Item>&);                                                   \
  template json::object loadPackWithItems<K>(db::Querier&, const K::Pack&);                                         \
  template Status createServerPack<K>(db::Db&, K::Pack&, const std::vector<std::string>&, const std::vector<std::string>&); \
  template std::vector<utils::DroppedUpload> packDrops<K>(const K::Pack&, const std::vector<K::Item>&, std::string_view, bool);
QIROVA_PACK_KIND(Stickers)
QIROVA_PACK_KIND(Sounds)
#undef QIROVA_PACK_KIND

}  // namespace qirova::packs
