/*
 * Stores a new channel order and tells the clients about it. Under the shared reorder mutex, the
 * channels about to change group are snapshotted, then one transaction validates the list, writes
 * positions and group and adds the audit row. After the commit the movers' events go out first,
 * then the full lists, and the actor's own list is returned. A failure after the commit is logged
 * and costs only pushes or the returned list, never the stored order.
 */
#include "channels/reorder.h"

#include <boost/json.hpp>
#include <optional>

#include "channels/group_visibility.h"
#include "channels/groups.h"
#include "channels/page_exposure.h"
#include "channels/reorder_checks.h"
#include "channels/service_log.h"
#include "common/log.h"
#include "db/record.h"
#include "hooks/hooks.h"
#include "perm/access.h"
#include "perm/perm.h"
#include "ws/visibility.h"

namespace qirova::channels {
namespace json = boost::json;

namespace {

json::value err_value(const Error& e) { return json::value(e.message); }

// Validation, the page-key check, the position and group writes and the audit row.
struct Order {
  // Both members are references, so the caller's list and group id must outlive the Order.
  const std::vector<std::string>& ids;
  const std::string& group_id;
};

Status write_order(db::Tx& tx, const Order& b, const admin::Actor& actor, ReorderCheck& check, int64_t& changed) {
  check = validateReorderChannelIDs(tx, b.ids, b.group_id);
  // The error text is only there to roll the transaction back; the caller takes status and message
  // from `check`.
  if (check.status) return fail("reorder ids rejected");
  if (!b.ids.empty()) {
    // Counts only pages that come from another group. Sorting pages within their own group does
    // not change who sees them and needs no content key.
    int64_t moving_pages = 0;
    for (const auto& id : b.ids) {
      auto n = tx.scalar_int("SELECT COUNT(*) FROM channels WHERE id = ? AND type = 'page' AND group_id != ?", id,
                             b.group_id);
      if (!n) return std::unexpected(n.error());
      moving_pages += n->value_or(0);
    }
    if (moving_pages > 0)
      if (auto st = requirePageExposureKey(tx, actor.user_id); !st) return st;
  }
  for (size_t i = 0; i < b.ids.size(); ++i) {
    // The condition skips rows already in place, so `changed` counts real changes. With a, b, c
    // stored at 0, 1, 2 in this group, the list a, c, b leaves a alone and gives 2.
    auto r = tx.exec("UPDATE channels SET position = ?1, group_id = ?2 WHERE id = ?3 AND (position != ?1 OR group_id != ?2)",
                     int64_t(i), b.group_id, b.ids[i]);
    if (!r) return std::unexpected(r.error());
    changed += *r;
  }
  // An order equal to the stored one leaves no audit row.
  if (changed == 0) return {};
  return admin::audit_tx(tx, actor, "reorder_channels", "channel", "",
                         "changed: " + std::to_string(changed) + "; group_id: " + b.group_id);
}

// The channels that change group, snapshotted before the write; nullopt when none.
std::optional<ws::ChannelAudience> snapshot_movers(const admin::Actor& actor, db::Db& db, const Order& b,
                                                   bool& read_failed) {
  if (b.ids.empty()) return std::nullopt;
  auto rows = ws::channelsByIDs(db, b.ids);
  // A failed read does not stop the reorder; the flag makes the caller ask for a voice recheck
  // without a snapshot.
  if (!rows) {
    logError(actor.request_id, "[channel] reorder read failed", log::Attr{"error", err_value(rows.error())});
    read_failed = true;
    return std::nullopt;
  }
  std::vector<db::Channel> movers;
  for (auto& c : *rows)
    if (c.group_id != b.group_id) movers.push_back(std::move(c));
  if (movers.empty()) return std::nullopt;
  return ws::SnapshotChannelAudience(db, movers);
}

// The order is stored: the pushes, then the actor's own visible list (nullopt when a
// read failed; the failure is logged).
std::optional<std::vector<db::Channel>> announceOrder(db::Db& db, const admin::Actor& actor,
                                                      std::optional<ws::ChannelAudience>& audience) {
  // The rowid breaks ties, since channels of different groups can share a position.
  auto list = db::select<db::Channel>(db, "ORDER BY position ASC, rowid ASC");
  if (!list) {
    logError(actor.request_id, "[channel] list read for broadcast failed", log::Attr{"error", err_value(list.error())});
    return std::nullopt;
  }
  auto vis = ws::LoadChannelVisibility(db);
  if (!vis) {
    logError(actor.request_id, "[channel] visibility snapshot failed; reorder broadcast dropped",
             log::Attr{"error", err_value(vis.error())});
    return std::nullopt;
  }
  // The movers are picked from the list read after the write, so their events carry the new group
  // and position.
  if (audience) {
    std::vector<db::Channel> moved;
    for (const auto& c : *list)
      if (audience->rows.contains(c.id)) moved.push_back(c);
    audience->Broadcast(moved);
  }
  broadcastChannelList(*list, *vis);
  auto admin = perm::IsServerAdmin(actor.user_id);
  if (!admin) {
    logError(actor.request_id, "[channel] admin check failed", log::Attr{"user_id", json::value(actor.user_id)},
             log::Attr{"error", err_value(admin.error())});
    return std::nullopt;
  }
  // The actor gets the same filtered view as in the pushes, built from the same list and
  // visibility data.
  return vis->Filter(actor.user_id, *admin, *list);
}

}  // namespace

admin::Outcome<std::optional<std::vector<db::Channel>>> ReorderChannels(db::Db& db, const admin::Actor& actor,
                                                                        const std::vector<std::string>& ids,
                                                                        const std::string& group_id) {
  using admin::refuse;
  const Order order{ids, group_id};
  // Held until the return, and taken before the snapshot, so no other reorder can change the
  // groups between snapshot and push.
  std::lock_guard lk(reorderMutex());
  bool read_failed = false;
  auto audience = snapshot_movers(actor, db, order, read_failed);
  // Without a snapshot there is nothing to request the recheck from later, so the destructor asks
  // for it on every way out, refusals included. Declared after the lock, it runs while the mutex
  // is still held.
  struct VoiceOnExit {
    bool on;
    ~VoiceOnExit() {
      if (on) hooks::RecheckVoiceAccess();
    }
  } voice{read_failed};

  ReorderCheck check;
  int64_t changed = 0;
  auto st = db.transaction([&](db::Tx& tx) -> Status { return write_order(tx, order, actor, check, changed); });
  // Comes before the test of `st`, because a rejected list fails the transaction too and would
  // otherwise be answered as a 500.
  if (check.status) return std::unexpected(refuse(check.status, reorderErrCode(check.status), check.message));
  if (!st) {
    if (isPageExposureRefusal(st.error())) {
      admin::Refusal r = refuse(403, "FORBIDDEN", kPageExposureMessage);
      r.details = json::object{{"permission", perm::kManageContent}};
      return std::unexpected(r);
    }
    logError(actor.request_id, "[channel] reorder failed", log::Attr{"error", err_value(st.error())});
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to reorder channels"));
  }
  if (changed > 0) hooks::RecheckVoiceAccess();
  if (audience) audience->RequestVoiceRecheck();
  // Also runs when nothing changed, so the actor still gets his list.
  return announceOrder(db, actor, audience);
}

}  // namespace qirova::channels
