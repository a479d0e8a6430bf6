/*
 * Decides which channels and channel groups a user can see from membership rules held in memory.
 * LoadChannelVisibility reads the rules for one caller, while CurrentVisibility shares one
 * read-only state among readers and rebuilds it after a watched table changes, the database is
 * rebound or InvalidateVisibility is called. Both fill the rules with loadRules inside one read
 * transaction. Whether the user is an administrator is not part of the state: CanSee takes it from
 * the caller and CanSeeChannel asks Has when it matters.
 */
#include "perm/visibility_model.h"

#include <mutex>

#include "db/record.h"
#include "perm/perm.h"

namespace qirova::perm {
namespace {

bool has(const ChannelVisibility::UsersBy& m, std::string_view key, std::string_view user) {
  auto it = m.find(key);
  return it != m.end() && it->second.contains(user);
}

Status loadRules(db::Tx& tx, ChannelVisibility& v) {
  auto groups = db::select<db::ChannelGroup>(tx, "");
  if (!groups) return std::unexpected(groups.error());
  for (auto& g : *groups) {
    // Copied first, because g is moved from in the same call that needs the key.
    std::string id = g.id;
    v.groups.insert_or_assign(std::move(id), std::move(g));
  }
  auto pairs = [&](std::string_view sql, ChannelVisibility::UsersBy& into) -> Status {
    return tx.query(sql, [&](const db::Row& r) { into[r.text(0)].insert(r.text(1)); });
  };
  if (auto s = pairs("SELECT group_id, user_id FROM channel_group_members", v.groupMembers); !s) return s;
  if (auto s = pairs("SELECT channel_id, user_id FROM channel_members", v.channelMembers); !s) return s;
  if (auto s = pairs("SELECT cug.channel_id, ugm.user_id FROM channel_user_groups cug "
                     "JOIN user_group_members ugm ON ugm.group_id = cug.user_group_id",
                     v.boundMembers);
      !s)
    return s;
  return pairs("SELECT cgug.channel_group_id, ugm.user_id FROM channel_group_user_groups cgug "
               "JOIN user_group_members ugm ON ugm.group_id = cgug.user_group_id",
               v.boundGroupMembers);
}

// The tables the state is made of; a change to any of them makes it stale.
std::vector<std::string> watchedTables() {
  // A table that the loading code starts to read must be added here, or changes to it would go
  // unnoticed.
  return {"channels",           "channel_groups",           "channel_group_members", "channel_members",
          "channel_user_groups", "channel_group_user_groups", "user_group_members",    "user_groups"};
}

// When both locks are needed, rebuild_mu is taken first. The database reads of a rebuild run
// without mu, so InvalidateVisibility and callers that find a fresh state need not wait for them.
struct Current {
  std::mutex mu;          // the fields below
  std::mutex rebuild_mu;  // one reader rebuilds at a time; the others wait for its copy
  db::Db* db = nullptr;
  uint64_t bind_epoch = 0;
  std::shared_ptr<const db::TableWatch> watch;
  std::shared_ptr<const VisibilityState> state;
  uint64_t forced = 0;  // InvalidateVisibility calls
};
Current& current() {
  static Current c;
  return c;
}

}  // namespace

bool ChannelVisibility::inGroup(std::string_view group_id, std::string_view user_id) const {
  return has(groupMembers, group_id, user_id) || has(boundGroupMembers, group_id, user_id);
}

// An unknown group is hidden even from an administrator. For others a private parent must list the
// user as well as the group itself, but only one level up is checked: the parent's own parent is
// not.
bool ChannelVisibility::CanSeeGroup(std::string_view user_id, bool admin, std::string_view group_id) const {
  auto it = groups.find(group_id);
  if (it == groups.end()) return false;
  if (admin) return true;
  const db::ChannelGroup& g = it->second;
  if (g.parent_id && !g.parent_id->empty()) {
    auto p = groups.find(*g.parent_id);
    if (p == groups.end()) return false;
    if (p->second.is_private == 1 && !inGroup(p->first, user_id)) return false;
  }
  if (g.is_private == 1 && !inGroup(g.id, user_id)) return false;
  return true;
}

// Both tests must pass: being a member of a private channel does not help a user whom its group
// shuts out.
bool ChannelVisibility::CanSee(std::string_view user_id, bool admin, std::string_view channel_id, bool is_private,
                               std::string_view group_id) const {
  if (is_private && !admin) {
    if (!has(channelMembers, channel_id, user_id) && !has(boundMembers, channel_id, user_id)) return false;
  }
  if (!group_id.empty()) return CanSeeGroup(user_id, admin, group_id);
  return true;
}

bool ChannelVisibility::CanSee(std::string_view user_id, bool admin, const db::Channel& c) const {
  return CanSee(user_id, admin, c.id, c.is_private == 1, c.group_id);
}

std::vector<db::Channel> ChannelVisibility::Filter(std::string_view user_id, bool admin,
                                                   const std::vector<db::Channel>& list) const {
  std::vector<db::Channel> out;
  for (const auto& c : list)
    if (CanSee(user_id, admin, c)) out.push_back(c);
  return out;
}

Result<ChannelVisibility> LoadChannelVisibility(db::Db& d) {
  ChannelVisibility v;
  // Reads only: a deferred transaction gives the five reads one snapshot without
  // taking the write lock.
  auto st = d.read_transaction([&](db::Tx& tx) -> Status { return loadRules(tx, v); });
  if (!st) return std::unexpected(st.error());
  return v;
}

const ChannelSight* VisibilityState::channel(std::string_view id) const {
  auto it = channels.find(std::string(id));
  return it == channels.end() ? nullptr : &it->second;
}

Result<bool> VisibilityState::CanSeeChannel(std::string_view user_id, std::string_view channel_id) const {
  const ChannelSight* c = channel(channel_id);
  if (!c) return std::unexpected(not_found("channel"));
  // Open channels need no permission lookup, so even an unknown user gets true here.
  if (!c->is_private && c->group_id.empty()) return true;
  auto admin = Has(user_id, kAdministrator);
  if (!admin) return std::unexpected(admin.error());
  if (c->is_private && !*admin && !has(rules.channelMembers, channel_id, user_id) &&
      !has(rules.boundMembers, channel_id, user_id))
    return false;
  if (c->group_id.empty()) return true;
  auto g = rules.groups.find(c->group_id);
  // Missing groups are errors here, where CanSeeGroup answers false. This check comes before the
  // administrator shortcut and the one for a missing parent after it, so an administrator gets the
  // error for the group alone.
  if (g == rules.groups.end()) return std::unexpected(not_found("channel group"));
  if (*admin) return true;
  const std::string parent = g->second.parent_id.value_or("");
  if (!parent.empty()) {
    auto p = rules.groups.find(parent);
    if (p == rules.groups.end()) return std::unexpected(not_found("channel group"));
    if (p->second.is_private == 1 && !rules.inGroup(parent, user_id)) return false;
  }
  if (g->second.is_private != 0 && !rules.inGroup(g->first, user_id)) return false;
  return true;
}

Result<std::shared_ptr<const VisibilityState>> CurrentVisibility() {
  Current& cur = current();
  db::Db* d = Database();
  if (!d) return fail("permission database not bound");
  const uint64_t epoch = BindEpoch();

  auto fresh = [&]() -> std::shared_ptr<const VisibilityState> {
    std::lock_guard lk(cur.mu);
    if (cur.db != d || cur.bind_epoch != epoch || !cur.watch) {
      cur.db = d;
      cur.bind_epoch = epoch;
      cur.watch = d->watch_tables(watchedTables());
      cur.state.reset();
    }
    // Either count moving on makes the sum differ: a state stamped 9 from watch 7 and forced 2 is
    // stale once forced is 3.
    if (cur.state && cur.state->generation == cur.watch->generation() + cur.forced) return cur.state;
    return nullptr;
  };
  if (auto s = fresh()) return s;

  std::lock_guard rebuild(cur.rebuild_mu);
  if (auto s = fresh()) return s;  // another reader rebuilt it meanwhile
  // Kept for the whole rebuild, so the stamp and the final check use the same watch even if
  // another thread rebinds meanwhile.
  std::shared_ptr<const db::TableWatch> watch;
  uint64_t forced = 0;
  {
    std::lock_guard lk(cur.mu);
    watch = cur.watch;
    forced = cur.forced;
  }
  auto next = std::make_shared<VisibilityState>();
  // Taken before the reads: a change committed while they run leaves the copy stale.
  next->generation = watch->generation() + forced;
  auto st = d->read_transaction([&](db::Tx& tx) -> Status {
    if (auto s = loadRules(tx, next->rules); !s) return s;
    return tx.query("SELECT id, name, type, group_id, is_private FROM channels", [&](const db::Row& r) {
      next->channels.insert_or_assign(r.text(0), ChannelSight{r.text(1), r.text(2), r.text(3), r.i64(4) == 1});
    });
  });
  // On failure nothing is stored, so the next caller finds no fresh state and tries again.
  if (!st) return std::unexpected(st.error());
  std::lock_guard lk(cur.mu);
  // After a rebind this copy describes the former database: it goes to this caller but is not
  // shared.
  if (cur.db == d && cur.watch == watch) cur.state = next;
  return std::shared_ptr<const VisibilityState>(std::move(next));
}

// Readers already holding a state keep it; the next CurrentVisibility sees the sum differ and
// rebuilds.
void InvalidateVisibility() {
  Current& cur = current();
  std::lock_guard lk(cur.mu);
  ++cur.forced;
}

}  // namespace qirova::perm
