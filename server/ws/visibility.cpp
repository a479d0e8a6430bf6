/*
 * Delivers channel events to the users who may see the channel, and turns changes of access into
 * create, update and delete events. Single events are checked user by user as they go out. For
 * wider changes the caller takes a ChannelAudience before its write and broadcasts from it
 * afterwards, which compares what each user could see then and now. Hooks for lost or gained
 * access run on detached threads, tracked by a shared counter that waitChannelAccessTasks watches.
 */
#include "ws/visibility.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/log.h"
#include "db/channel_lookup.h"
#include "db/record.h"
#include "hooks/hooks.h"
#include "perm/access.h"
#include "perm/perm.h"

namespace qirova::ws {
namespace json = boost::json;

namespace {

json::value err_value(const Error& e) { return json::value(e.message); }

// New tasks for the access hooks, counted so tests and shutdown can wait for them.
struct TaskCount {
  // Guards running; cv is signalled each time a task ends.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};
TaskCount& tasks() {
  static TaskCount t;
  return t;
}

// The task is counted before its thread starts, so a wait begun right after this call already sees
// it. fn runs without the lock, and it must not throw, since an exception leaving a thread ends
// the process.
void run_detached(std::function<void()> fn) {
  {
    std::lock_guard lk(tasks().mu);
    ++tasks().running;
  }
  std::thread([fn = std::move(fn)] {
    fn();
    std::lock_guard lk(tasks().mu);
    --tasks().running;
    // Notified with the lock still held, so a waiter cannot return while this thread is still
    // using cv.
    tasks().cv.notify_all();
  }).detach();
}

}  // namespace

json::object ChannelPayload(const db::Channel& c) {
  json::object o;
  o.reserve(11);
  o["id"] = c.id;
  o["name"] = c.name;
  o["type"] = c.type;
  o["subtype"] = c.subtype;
  o["config"] = c.config;
  o["position"] = c.position;
  o["group_id"] = c.group_id;
  // Any stored value other than 1 goes out as 0.
  o["is_private"] = c.is_private == 1 ? 1 : 0;
  o["retention_limit"] = c.retention_limit;
  o["created_by"] = c.created_by;
  o["created_at"] = time::format_rfc3339(c.created_at);
  return o;
}

// ---- filtered single events --------------------------------------------------------

bool groupNeedsAudienceFilter(db::Querier& q, const db::ChannelGroup& g) {
  if (g.is_private == 1) return true;
  if (!g.parent_id || g.parent_id->empty()) return false;
  auto parent = db::find<db::ChannelGroup>(q, *g.parent_id);
  // A parent that cannot be read or no longer exists counts as private. The event then goes
  // through the per-user check instead of reaching everyone.
  if (!parent || !*parent) return true;
  return (*parent)->is_private == 1;
}

// True when the channel, its group or that group's parent is private. As with the parent, a group
// that is missing or unreadable counts as private.
bool ChannelNeedsAudienceFilter(db::Querier& q, const db::Channel& c) {
  if (c.is_private == 1) return true;
  if (c.group_id.empty()) return false;
  auto g = db::find<db::ChannelGroup>(q, c.group_id);
  if (!g || !*g) return true;
  return groupNeedsAudienceFilter(q, **g);
}

void BroadcastChannelToViewers(db::Querier& q, std::string_view op, const json::value& payload,
                               const db::Channel& c) {
  // Nothing private is involved, so one plain broadcast replaces a permission check per user.
  if (!ChannelNeedsAudienceFilter(q, c)) {
    hooks::Broadcast(op, payload);
    return;
  }
  std::string op_s(op);
  hooks::BroadcastEach([&](const std::string& user_id) -> hooks::EachFrame {
    auto ok = perm::CanSeeChannel(user_id, c.id);
    // The channel was deleted while its event went out: its delete tells everyone.
    if (!ok && ok.error().code == perm::kNotFoundCode) return {};
    // A failed check skips this user only; the others are still asked.
    if (!ok) {
      log::error("[channel] visibility check failed", {{"op", json::value(op_s)},
                                                        {"channel_id", json::value(c.id)},
                                                        {"user_id", json::value(user_id)},
                                                        {"error", err_value(ok.error())}});
      return {};
    }
    if (!*ok) return {};
    return hooks::EachFrame{op_s, payload, true, "one"};
  });
}

void BroadcastChannelToViewersByID(db::Querier& q, std::string_view op, std::string_view channel_id,
                                   const json::value& payload) {
  auto c = db::find<db::Channel>(q, channel_id);
  // The outer result tells of a failed read, the inner one of a row that does not exist.
  if (!c) {
    log::error("[channel] channel read for broadcast failed",
               {{"op", json::value(op)}, {"channel_id", json::value(channel_id)}, {"error", json::value(c.error().message)}});
    return;
  }
  // Deleted since the write its event tells of: the channel's delete event went to its
  // viewers instead, so this one has no audience.
  if (!*c) {
    log::debug("[channel] event for a deleted channel not sent", {{"op", json::value(op)}, {"channel_id", json::value(channel_id)}});
    return;
  }
  BroadcastChannelToViewers(q, op, payload, **c);
}

// Both ids are copied into the task, because the thread can outlive the views passed in.
void notifyChannelAccessLost(std::string_view user_id, std::string_view channel_id) {
  run_detached([u = std::string(user_id), c = std::string(channel_id)] { hooks::ChannelAccessLost(u, c); });
}

void notifyChannelAccessGained(std::string_view user_id, std::string_view channel_id) {
  run_detached([u = std::string(user_id), c = std::string(channel_id)] { hooks::ChannelAccessGained(u, c); });
}

// Returns at once when no task is running, and false when the time runs out first. The count
// covers every detached task, not just those of the caller.
bool waitChannelAccessTasks(int timeout_ms) {
  std::unique_lock lk(tasks().mu);
  return tasks().cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [] { return tasks().running == 0; });
}

// ---- audiences -------------------------------------------------------------------

ChannelAudience SnapshotChannelAudience(db::Db& d, const std::vector<db::Channel>& rows) {
  // Has to be taken before the write it will report on: rows and vis are the "before" side of the
  // later comparison.
  ChannelAudience a;
  a.db = &d;
  for (const auto& r : rows) a.rows.insert_or_assign(r.id, r);
  if (!rows.empty()) {
    auto v = LoadChannelVisibility(d);
    // After a failed load vis stays empty, and Broadcast then sends updates at most.
    if (v) a.vis = std::move(*v);
    else log::error("[channel] audience snapshot failed", {{"error", err_value(v.error())}});
  }
  return a;
}

// Read errors are logged and narrow the result instead of stopping it: without the sub-groups only
// the group's own channels are taken, and without channels the audience is empty.
ChannelAudience snapshotGroupChannelAudience(db::Db& d, std::string_view group_id) {
  std::vector<std::string> groups{std::string(group_id)};
  auto subs = db::sub_group_ids(d, groups);
  if (!subs) {
    log::error("[channel] sub-group read failed", {{"group_id", json::value(group_id)},
                                                    {"error", err_value(subs.error())}});
  } else {
    groups.insert(groups.end(), subs->begin(), subs->end());
  }
  std::vector<db::Channel> rows;
  auto chans = db::channels_in_groups(d, groups);
  if (!chans) {
    log::error("[channel] group channel read failed", {{"group_id", json::value(group_id)},
                                                        {"error", err_value(chans.error())}});
  } else {
    rows = std::move(*chans);
  }
  ChannelAudience a = SnapshotChannelAudience(d, rows);
  // Set even when no row was found or a read failed, so the voice recheck is requested regardless.
  a.anyVoice = true;
  return a;
}

// Strict where snapshotGroupChannelAudience is lenient: any failed read is returned as an error,
// so the caller gets a complete snapshot or none.
Result<ChannelAudience> snapshotBoundAudience(db::Db& d, const std::vector<std::string>& channel_ids,
                                              const std::vector<std::string>& group_ids) {
  std::vector<db::Channel> rows;
  // A channel can be named directly and also sit in a listed group; it is kept once. Ids {a} plus
  // a group holding a and b give the rows a, b.
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::vector<db::Channel>& list) {
    for (auto& c : list)
      if (seen.insert(c.id).second) rows.push_back(std::move(c));
  };
  if (!channel_ids.empty()) {
    auto chans = db::channels_by_ids(d, channel_ids, true);
    if (!chans) {
      log::error("[channel] bound channel read failed", {{"error", err_value(chans.error())}});
      return std::unexpected(chans.error());
    }
    add(*chans);
  }
  if (!group_ids.empty()) {
    auto subs = db::sub_group_ids(d, group_ids);
    if (!subs) {
      log::error("[channel] bound sub-group read failed", {{"error", err_value(subs.error())}});
      return std::unexpected(subs.error());
    }
    std::vector<std::string> all = group_ids;
    all.insert(all.end(), subs->begin(), subs->end());
    auto chans = db::channels_in_groups(d, all);
    if (!chans) {
      log::error("[channel] bound group channel read failed", {{"error", err_value(chans.error())}});
      return std::unexpected(chans.error());
    }
    add(*chans);
  }
  ChannelAudience a = SnapshotChannelAudience(d, rows);
  // An empty vis is an error only when there are rows; without rows it is never loaded.
  if (!rows.empty() && !a.vis) return fail("channel visibility snapshot unavailable");
  if (!group_ids.empty()) a.anyVoice = true;
  return a;
}

Result<ChannelAudience> snapshotPrivateChannelAudience(db::Db& d, const std::vector<std::string>& channel_ids) {
  return snapshotBoundAudience(d, channel_ids, {});
}

// The request names no channel, so one is enough and the loop stops at the first voice row.
void ChannelAudience::RequestVoiceRecheck() const {
  if (anyVoice) {
    hooks::RecheckVoiceAccess();
    return;
  }
  for (const auto& [id, r] : rows) {
    if (r.type == "voice") {
      hooks::RecheckVoiceAccess();
      return;
    }
  }
}

// Walks the snapshot's rows, so a channel found only in after is ignored, and one missing from
// after counts as invisible to everybody now.
void ChannelAudience::Broadcast(const std::vector<db::Channel>& after, const ChannelPayloadBuilder& build) const {
  // Comes before the early returns, so voice access is rechecked even if no channel event can be
  // sent.
  RequestVoiceRecheck();
  if (rows.empty()) return;

  std::map<std::string, const db::Channel*, std::less<>> now_rows;
  // Holds pointers into after, which must stay unchanged until this call returns.
  for (const auto& c : after) now_rows[c.id] = &c;
  std::optional<ChannelVisibility> now_vis;
  // With no rows left nobody can see anything now, so the new visibility is not needed and deletes
  // still go out.
  if (!now_rows.empty()) {
    if (!db) return;
    auto v = LoadChannelVisibility(*db);
    if (!v) {
      log::error("[channel] visibility snapshot failed; channel events dropped", {{"error", err_value(v.error())}});
      return;
    }
    now_vis = std::move(*v);
  }

  // One administrator check per user for the whole diff; failures are asked again.
  std::unordered_map<std::string, bool> admin_memo;
  auto admin_of = [&](const std::string& user_id) -> Result<bool> {
    if (auto it = admin_memo.find(user_id); it != admin_memo.end()) return it->second;
    auto r = perm::Has(user_id, perm::kAdministrator);
    if (r) admin_memo.emplace(user_id, *r);
    return r;
  };

  // Example: a channel turns private. A user who can still see it gets CHANNEL_UPDATE, one who no
  // longer can gets CHANNEL_DELETE, and one who could see it neither before nor after gets
  // nothing.
  for (const auto& [id, old_row] : rows) {
    std::vector<std::string> gainers;
    const db::Channel* new_row = nullptr;
    if (auto it = now_rows.find(id); it != now_rows.end()) new_row = it->second;

    hooks::BroadcastEach([&](const std::string& user_id) -> hooks::EachFrame {
      auto admin = admin_of(user_id);
      if (!admin) {
        log::error("[channel] admin check failed", {{"channel_id", json::value(id)},
                                                    {"user_id", json::value(user_id)},
                                                    {"error", err_value(admin.error())}});
        return {};
      }
      bool now = new_row && now_vis && now_vis->CanSee(user_id, *admin, *new_row);
      // Without the earlier visibility a gain or loss cannot be told from no change, so current
      // viewers get an update and nobody gets a create or delete.
      if (!vis) {
        if (now && build) return hooks::EachFrame{"CHANNEL_UPDATE", build(*new_row), true, "one"};
        return {};
      }
      // Both sides use the administrator answer of today, so only changed rows or visibility data
      // can make them differ.
      bool before = vis->CanSee(user_id, *admin, old_row);
      if (before && now) {
        // A caller without a builder gets creates and deletes only.
        if (build) return hooks::EachFrame{"CHANNEL_UPDATE", build(*new_row), true, "one"};
        return {};
      }
      if (!before && now) {
        if (new_row->type == "voice") gainers.push_back(user_id);
        // A new viewer has no earlier copy of the channel, so this is the full payload and not the
        // one from build.
        return hooks::EachFrame{"CHANNEL_CREATE", ChannelPayload(*new_row), true, "one"};
      }
      if (before && !now) {
        // Judged by the old row, since the new one may be gone.
        if (old_row.type == "voice" || old_row.type == "multi") notifyChannelAccessLost(user_id, id);
        return hooks::EachFrame{"CHANNEL_DELETE", json::object{{"channel_id", id}}, true, "one"};
      }
      return {};
    });

    // Started only after BroadcastEach has returned, so the create events are handed over before
    // the gained-access hooks run.
    for (const auto& u : gainers) notifyChannelAccessGained(u, id);
  }
}

void ChannelAudience::BroadcastReloaded(const ChannelPayloadBuilder& build) const {
  // Each early exit here asks for the voice recheck itself, because Broadcast, which normally does
  // so, is not reached.
  if (rows.empty() || !db) {
    RequestVoiceRecheck();
    return;
  }
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& [id, r] : rows) ids.push_back(id);
  // An id that comes back without a row was deleted in between, and Broadcast reports it to its
  // former viewers as CHANNEL_DELETE.
  auto now = db::channels_by_ids(*db, ids);
  if (!now) {
    log::error("[channel] reload for broadcast failed", {{"error", err_value(now.error())}});
    RequestVoiceRecheck();
    return;
  }
  Broadcast(*now, build);
}

}  // namespace qirova::ws
