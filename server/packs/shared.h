#pragma once
// What sticker and sound packs share: de-duplication, upload file sizes, the
// administrator's view of one pack, server-pack ids, the not-found answers, the
// create and delete transactions, the personal-pack list orders and the owner's
// notice after an administrator's deletion.
#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/sqlite.h"
#include "http/context.h"
#include "packs/kind.h"
#include "utils/file_cleanup.h"
#include "common/lock_order.h"

namespace qirova::packs {

// Drops empty texts and repeats, first occurrences kept in order.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& in);

// "/uploads/<plain name>" -> that name inside upload_dir; "" for anything else.
std::string uploadsPathFromURL(const std::string& upload_dir, std::string_view url);
// The size on disk of the upload a URL names; 0 for every other text and for a
// file that cannot be read.
int64_t fileSizeBytes(const std::string& upload_dir, std::string_view url);

// A random UUID that equals no user's id; fails with "failed to allocate pack id"
// after three draws that all hit a user id.
Result<std::string> newServerPackID(db::Querier& q);

// 404 "NOT_FOUND" with the kind's text.
void packNotFound(http::Ctx& ctx, const PackKind& k);
void itemNotFound(http::Ctx& ctx, const PackKind& k);
// 500 "INTERNAL_ERROR" with a fixed message; the store's text goes to the log only.
void internalError(http::Ctx& ctx, std::string_view message, const Error& e);
// A write the declared relations refused inside its transaction (db/relations.h): the
// writer's lock-out as the sign-in gate answers it now, or 404 with the kind's
// pack-not-found text when the pack went before the write committed. `dropped`: the
// files the write brought, removed unless a kept row names them. True when it answered.
bool answerRefusedWrite(http::Ctx& ctx, db::Querier& q, const std::string& upload_dir, const PackKind& k,
                        const Error& e, std::vector<utils::DroppedUpload> dropped = {});

// group_id of the user's stored memberships (groups held by role alone do not count).
Result<std::vector<std::string>> userGroupIDs(db::Querier& q, std::string_view user_id);

// A user grant of the pack, or a group grant for one of `groups`; a failed read
// counts as no grant.
bool privatePackGranted(db::Querier& q, const PackKind& k, std::string_view pack_id, std::string_view user_id,
                        const std::vector<std::string>& groups);

// Items of a pack in pack order (position, then created_at); only active ones when asked.
template <class K>
Result<std::vector<typename K::Item>> loadItems(db::Querier& q, std::string_view pack_id, bool active_only);
// The caller's personal pack (id = user id, visibility "personal"), whatever its state.
template <class K>
Result<std::optional<typename K::Pack>> loadPersonalPack(db::Querier& q, std::string_view user_id);
// Items as a JSON array.
template <class K>
boost::json::array itemsJSON(const std::vector<typename K::Item>& items);
// The administrator's view: the pack's columns, every item, the grants of a
// private pack (keys left out when empty), the item count and byte sum. Read
// failures leave the parts empty.
template <class K>
boost::json::object loadPackWithItems(db::Querier& q, const typename K::Pack& pack);

// Bytes a personal pack uses: its items' stored sizes plus the icon's size on disk.
int64_t personalUsedBytes(db::Querier& q, const PackKind& k, const std::string& upload_dir, std::string_view owner,
                          std::string_view icon_url, Error* err = nullptr);
int64_t quotaBytes(db::Querier& q, const PackKind& k);

// Creates a server pack with its grants (only for "private"; lists de-duplicated
// by the caller) in one transaction.
template <class K>
Status createServerPack(db::Db& db, typename K::Pack& pack, const std::vector<std::string>& group_ids,
                        const std::vector<std::string>& user_ids);
// Orders one pack's writes and their events (common::RowLock, RowKind::Pack; a
// personal pack's id is its owner's): every write to a pack or its items holds it
// from reading the pack through the queueing of its events, so no update or item
// event of a pack follows its delete.
common::RankedMutex& PackLock(const PackKind& k, std::string_view pack_id);

// The deletes below fail with db::is_row_gone when the pack or item they name was
// already gone (a concurrent delete won): the caller answers not-found.
// Deletes a server pack, its items, grants, pins and the items' pins and use
// records in one transaction (the caller's, when it holds one: it reads the items there).
Status deleteServerPack(db::Querier& q, const PackKind& k, std::string_view pack_id,
                        const std::vector<std::string>& item_ids);
// Deletes one item with its pins and use records. `strict`: a failed pin or use
// step fails the transaction (administrators); otherwise only the item's deletion can.
Status deleteItem(db::Db& db, const PackKind& k, std::string_view item_id, bool strict);
// Deletes a personal pack and its items, then the items' pins and use records
// (pins of the pack itself stay). `strict` as above.
Status deletePersonalPack(db::Querier& q, const PackKind& k, std::string_view owner,
                          const std::vector<std::string>& item_ids, bool strict);

// The files a deleted pack leaves: its icon, then each item's file (thumbnails of
// stickers too when they are other files).
template <class K>
std::vector<utils::DroppedUpload> packDrops(const typename K::Pack& pack, const std::vector<typename K::Item>& items,
                                            std::string_view owner, bool personal);

// One line of the administrator's list of personal packs.
struct PersonalPackRow {
  std::string user_id{}, username{}, display_name{}, pack_name{};
  int64_t item_count = 0;
  int64_t used_bytes = 0;
  double quota_percent = 0;
  bool over_quota = false;
  std::string updated_at{};  // payload time text (sorts like the time)
};
// "percent", "updated", "username", else used bytes; largest first except for names.
// Stable, the user id last, so equal rows keep one order.
void sortPersonalRows(std::vector<PersonalPackRow>& rows, std::string_view sort);

// The notification service as this area reaches it (stores the row within the
// user's inbox cap and pushes it); start-up installs it. Unset: the row is stored
// and pushed here.
using OwnerNotifier = std::function<Status(const std::string& user_id, const std::string& type, const std::string& title,
                                           const std::string& body)>;
void SetOwnerNotifier(OwnerNotifier fn);

// The owner's notice after an administrator deleted personal content: kind "pack"
// (with the count) or the item's noun (with its name). Nothing for an empty owner.
void notifyPersonalDelete(db::Querier& q, const PackKind& k, std::string_view kind, std::string_view item_name,
                          int64_t count, std::string_view owner_id);

}  // namespace qirova::packs
