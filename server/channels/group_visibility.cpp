/*
 * Decides which channel groups and channels a user may see, and pushes the resulting lists and
 * events to connected users. Group lists pass through filter_groups, which needs a manage flag and
 * a membership test: visibleChannelGroups gives it sets read for one user, broadcastGroupList a
 * visibility model loaded once for the whole broadcast. The broadcasts hand hooks::BroadcastEach a
 * callback that returns a frame per user, or an empty one to leave that user out.
 * snapshotGroupAudience has to run before a group is deleted, because GroupAudience::canSee later
 * answers from the stored members and looks up only the manage_channels permission afresh.
 */
#include "channels/group_visibility.h"

#include <map>

#include "channels/service_log.h"
#include "common/log.h"
#include "common/timeutil.h"
#include "db/record.h"
#include "hooks/hooks.h"
#include "perm/access.h"
#include "perm/perm.h"

namespace qirova::channels {
namespace json = boost::json;

namespace {

json::value err_value(const Error& e) { return json::value(e.message); }

bool top_level(const db::ChannelGroup& g) { return !g.parent_id || g.parent_id->empty(); }

// The visibility walk over a list: a private group outside the user's set is left
// out, and so is a group whose private parent (present in the list) is outside it.
template <class InSet>
std::vector<const db::ChannelGroup*> filter_groups(const std::vector<db::ChannelGroup>& list, bool manage,
                                                   const InSet& in_set) {
  // The result holds pointers into `list`, so the list must outlive it and must not be resized
  // meanwhile.
  std::vector<const db::ChannelGroup*> out;
  out.reserve(list.size());
  if (manage) {
    for (const auto& g : list) out.push_back(&g);
    return out;
  }
  // The keys are views of the ids inside `list`, so building the index copies no text.
  std::map<std::string_view, const db::ChannelGroup*> by_id;
  for (const auto& g : list) by_id[g.id] = &g;
  for (const auto& g : list) {
    if (!top_level(g)) {
      auto p = by_id.find(*g.parent_id);
      // A parent that is not in the list hides nothing; the child is then judged by its own
      // is_private alone. Being a member of the child does not help when a listed private parent
      // is outside the set.
      if (p != by_id.end() && p->second->is_private == 1 && !in_set(p->second->id)) continue;
    }
    if (g.is_private == 1 && !in_set(g.id)) continue;
    out.push_back(&g);
  }
  return out;
}

// Per-broadcast sharing of identical lists: the joined ids name one key.
struct ShareKeys {
  std::map<std::string, std::string> keys;
  // The key for the list, and whether a frame for it was already built.
  std::pair<std::string, bool> of(const std::string& joined) {
    // The key is the map's size before the insertion: the first distinct list gets "0", the next
    // "1", and a repeat of the first gets "0" again with fresh false.
    auto [it, fresh] = keys.try_emplace(joined, std::to_string(keys.size()));
    return {it->second, !fresh};
  }
};

}  // namespace

json::object GroupJSON(const db::ChannelGroup& g) {
  json::object o;
  o.reserve(7);
  o["id"] = g.id;
  o["name"] = g.name;
  o["position"] = g.position;
  o["is_private"] = g.is_private;
  if (top_level(g)) o["parent_id"] = nullptr;
  else o["parent_id"] = *g.parent_id;
  o["created_by"] = g.created_by;
  // Taken from the record's own JSON, so the timestamp has the same form here as in db::to_json
  // output.
  o["created_at"] = db::to_json(g).at("created_at");
  return o;
}

Result<std::vector<db::ChannelGroup>> readGroupsByPosition(db::Querier& q) {
  // Groups with equal positions fall back to SQLite's rowid, which keeps their order stable
  // between reads.
  return db::select<db::ChannelGroup>(q, "ORDER BY position ASC, rowid ASC");
}

Result<std::vector<db::ChannelGroup>> visibleChannelGroups(db::Db& db, std::string_view user_id,
                                                           const std::vector<db::ChannelGroup>& list) {
  auto manage = perm::Has(user_id, perm::kManageChannels);
  if (!manage) return std::unexpected(manage.error());
  std::set<std::string, std::less<>> set;
  // Managers see the whole list, so both membership reads are skipped for them.
  if (!*manage) {
    auto st = db.query("SELECT group_id FROM channel_group_members WHERE user_id = ?",
                       [&](const db::Row& r) { set.insert(r.text(0)); }, user_id);
    if (!st) return std::unexpected(st.error());
    auto bound = perm::boundChannelGroupIDs(user_id);
    if (!bound) return std::unexpected(bound.error());
    // Membership is the union of direct rows and groups reached through bound user groups; the set
    // absorbs a group found both ways.
    set.insert(bound->begin(), bound->end());
  }
  std::vector<db::ChannelGroup> out;
  for (const auto* g : filter_groups(list, *manage, [&](std::string_view id) { return set.contains(id); }))
    out.push_back(*g);
  return out;
}

void broadcastGroupList(db::Db& db, const std::vector<db::ChannelGroup>& list) {
  // One model of memberships for every user instead of two reads per user.
  auto vis = ws::LoadChannelVisibility(db);
  if (!vis) {
    log::error("[channel_group] list read for broadcast failed", {{"error", err_value(vis.error())}});
    return;
  }
  ShareKeys share;
  hooks::BroadcastEach([&](const std::string& user_id) -> hooks::EachFrame {
    auto manage = perm::Has(user_id, perm::kManageChannels);
    if (!manage) {
      log::error("[channel_group] visible list failed",
                 {{"user_id", json::value(user_id)}, {"error", err_value(manage.error())}});
      return {};
    }
    auto seen = filter_groups(list, *manage, [&](std::string_view id) { return vis->inGroup(id, user_id); });
    std::string joined;
    // The comma keeps neighbouring ids apart. Order counts too, but filter_groups keeps the list's
    // order, so users who see the same groups get the same text.
    for (const auto* g : seen) joined.append(g->id).push_back(',');
    auto [key, built] = share.of(joined);
    hooks::EachFrame f{"CHANNEL_GROUP_UPDATE", nullptr, true, key};
    // A repeated list goes out with a null payload and only its key. If two users both see "a,b,",
    // the first frame carries the groups under key "0" and the second just names "0".
    if (built) return f;
    json::array groups;
    groups.reserve(seen.size());
    for (const auto* g : seen) groups.emplace_back(GroupJSON(*g));
    f.payload = json::object{{"groups", std::move(groups)}};
    return f;
  });
}

void broadcastCurrentGroupList(db::Db& db) {
  auto list = readGroupsByPosition(db);
  if (!list) {
    log::error("[channel_group] list read for broadcast failed", {{"error", err_value(list.error())}});
    return;
  }
  broadcastGroupList(db, *list);
}

void broadcastGroupMembershipChange(std::string_view request_id, db::Db& db, std::string_view group_id,
                                    const ws::ChannelAudience& audience) {
  auto list = readGroupsByPosition(db);
  if (!list) {
    logError(request_id, "[channel_group] list read for broadcast failed", log::Attr{"group_id", json::value(group_id)},
             log::Attr{"error", err_value(list.error())});
  } else {
    broadcastGroupList(db, *list);
  }
  // Runs even when the group list could not be read, since the channel diff does not depend on
  // that list.
  audience.BroadcastReloaded();
}

void broadcastChannelList(const std::vector<db::Channel>& list, const ws::ChannelVisibility& vis) {
  ShareKeys share;
  hooks::BroadcastEach([&](const std::string& user_id) -> hooks::EachFrame {
    auto admin = perm::Has(user_id, perm::kAdministrator);
    if (!admin) {
      log::error("[channel] admin check failed", {{"user_id", json::value(user_id)}, {"error", err_value(admin.error())}});
      return {};
    }
    // Pointers into `list` are enough, because they are used only within this callback.
    std::vector<const db::Channel*> seen;
    std::string joined;
    for (const auto& c : list)
      if (*admin || vis.CanSee(user_id, false, c)) {
        seen.push_back(&c);
        joined.append(c.id).push_back(',');
      }
    auto [key, built] = share.of(joined);
    hooks::EachFrame f{"CHANNEL_UPDATE", nullptr, true, key};
    if (built) return f;
    json::array channels;
    channels.reserve(seen.size());
    for (const auto* c : seen) channels.emplace_back(db::to_json(*c));
    f.payload = json::object{{"channels", std::move(channels)}};
    return f;
  });
}

void broadcastGroupToViewers(db::Db& db, std::string_view op, const json::value& payload, const db::ChannelGroup& g) {
  // When no filtering is needed, one plain broadcast replaces a permission check per user.
  if (!ws::groupNeedsAudienceFilter(db, g)) {
    hooks::Broadcast(op, payload);
    return;
  }
  std::string op_s(op);
  hooks::BroadcastEach([&](const std::string& user_id) -> hooks::EachFrame {
    auto sm = perm::CanSeeOrManageGroup(user_id, g.id);
    if (!sm) {
      log::error("[channel_group] visibility check failed", {{"op", json::value(op_s)},
                                                              {"group_id", json::value(g.id)},
                                                              {"user_id", json::value(user_id)},
                                                              {"error", err_value(sm.error())}});
      return {};
    }
    if (!sm->can_see) return {};
    // Viewers all receive the same payload, so one fixed key serves them all.
    return hooks::EachFrame{op_s, payload, true, "all"};
  });
}

Result<std::vector<std::string>> boundGroupMemberIDs(db::Querier& q, std::string_view group_id) {
  std::vector<std::string> out;
  auto st = q.query(
      "SELECT ugm.user_id FROM channel_group_user_groups cgug JOIN user_group_members ugm "
      "ON ugm.group_id = cgug.user_group_id WHERE cgug.channel_group_id = ?",
      [&](const db::Row& r) { out.push_back(r.text(0)); }, group_id);
  if (!st) return std::unexpected(st.error());
  return out;
}

namespace {
// On failure `into` may already hold the direct members, so the caller must drop it, as
// snapshotGroupAudience does by returning the error.
Status members_of(db::Querier& q, std::string_view group_id, std::set<std::string, std::less<>>& into) {
  auto st = q.query("SELECT user_id FROM channel_group_members WHERE group_id = ?",
                    [&](const db::Row& r) { into.insert(r.text(0)); }, group_id);
  if (!st) return st;
  auto bound = boundGroupMemberIDs(q, group_id);
  if (!bound) return std::unexpected(bound.error());
  into.insert(bound->begin(), bound->end());
  return {};
}
}  // namespace

Result<GroupAudience> snapshotGroupAudience(db::Db& db, const db::ChannelGroup& g) {
  GroupAudience a;
  a.group = g;
  auto failed = [&](std::string_view id, const Error& e) -> Result<GroupAudience> {
    log::error("[channel_group] audience snapshot failed", {{"group_id", json::value(id)}, {"error", err_value(e)}});
    return std::unexpected(e);
  };
  if (auto st = members_of(db, g.id, a.members); !st) return failed(g.id, st.error());
  if (!top_level(g)) {
    auto parent = db::find<db::ChannelGroup>(db, *g.parent_id);
    if (!parent) return failed(*g.parent_id, parent.error());
    // A parent id whose row is gone counts as a private parent, so the child is then visible only
    // to managers and to users still recorded under that id.
    if (!*parent || (*parent)->is_private == 1) {
      a.parentPrivate = true;
      if (auto st = members_of(db, *g.parent_id, a.parentMembers); !st) return failed(*g.parent_id, st.error());
    }
  }
  return a;
}

// The parent is tested first and can only take access away. With a private parent holding {u1} and
// a private group holding {u1, u2}, u1 passes both tests while u2 is stopped at the parent. If the
// group itself is public, passing the parent is enough.
Result<bool> GroupAudience::canSee(std::string_view user_id) const {
  auto manage = perm::Has(user_id, perm::kManageChannels);
  if (!manage) return std::unexpected(manage.error());
  if (*manage) return true;
  if (parentPrivate && !parentMembers.contains(user_id)) return false;
  if (group.is_private == 1) return members.contains(user_id);
  return true;
}

}  // namespace qirova::channels
