/*
 * Works out which channels each given user can see, once before a change and once after it, and
 * sends the difference to that user as channel events. Both passes go through compute, so before
 * and after are judged by the same rule. The caller holds the returned ChannelSight while it
 * writes its change, then hands it to the diff, which takes its list of users from the snapshot's
 * keys.
 */
#include "ws/channel_sight.h"

#include <boost/json/object.hpp>

#include "common/log.h"
#include "db/record.h"
#include "hooks/hooks.h"
#include "perm/perm.h"
#include "ws/visibility.h"

namespace qirova::ws {
namespace json = boost::json;

namespace {

struct Sight {
  std::vector<db::Channel> channels;
  std::map<std::string, std::set<std::string>, std::less<>> visible;
};

// Reads channels and visibility once for all users; any failed read fails the whole result, so a
// partly filled Sight is not returned.
Result<Sight> compute(db::Db& d, const std::vector<std::string>& users) {
  Sight s;
  if (users.empty()) return s;
  auto all = db::select<db::Channel>(d, "");
  if (!all) return std::unexpected(all.error());
  auto vis = LoadChannelVisibility(d);
  if (!vis) return std::unexpected(vis.error());
  s.channels = std::move(*all);
  for (const auto& u : users) {
    if (s.visible.contains(u)) continue;
    auto admin = perm::Has(u, perm::kAdministrator);
    if (!admin) return std::unexpected(admin.error());
    // Creates the entry even for a user who sees nothing. The diff walks these keys, so without it
    // he would miss the creates for channels he gains.
    auto& set = s.visible[u];
    for (const auto& c : s.channels)
      if (*admin || vis->CanSee(u, false, c)) set.insert(c.id);
  }
  return s;
}

}  // namespace

ChannelSight SnapshotChannelSight(db::Db& d, const std::vector<std::string>& user_ids) {
  ChannelSight out;
  auto s = compute(d, user_ids);
  if (!s) {
    log::error("[channel] sight snapshot failed", {{"error", json::value(s.error().message)}});
    return out;
  }
  out.loaded = true;
  out.visible = std::move(s->visible);
  return out;
}

void PushChannelSightDiff(db::Db& d, const ChannelSight& before) {
  if (!before.loaded || before.visible.empty()) return;
  std::vector<std::string> users;
  for (const auto& [u, _] : before.visible) users.push_back(u);
  auto now = compute(d, users);
  if (!now) {
    log::error("[channel] sight diff failed; channel events dropped", {{"error", json::value(now.error().message)}});
    return;
  }
  std::map<std::string_view, const db::Channel*> by_id;
  // The keys are views into the ids held by now->channels, so that vector must stay unchanged
  // while by_id is in use.
  for (const auto& c : now->channels) by_id[c.id] = &c;
  for (const auto& [u, was] : before.visible) {
    const auto& is = now->visible[u];
    for (const auto& id : was) {
      if (is.contains(id)) continue;
      hooks::SendToUser(u, "CHANNEL_DELETE", json::object{{"channel_id", id}});
      // A channel deleted since the snapshot is not found here: its type is unknown, so the user
      // gets the event without the access-lost call.
      auto it = by_id.find(id);
      if (it != by_id.end() && (it->second->type == "voice" || it->second->type == "multi"))
        notifyChannelAccessLost(u, id);
    }
    for (const auto& id : is) {
      if (was.contains(id)) continue;
      // The lookup cannot give null: compute takes the ids in `is` from the same now->channels
      // that filled by_id.
      const db::Channel& c = *by_id[id];
      hooks::SendToUser(u, "CHANNEL_CREATE", ChannelPayload(c));
      if (c.type == "voice") notifyChannelAccessGained(u, id);
    }
  }
}

}  // namespace qirova::ws
