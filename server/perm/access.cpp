/*
 * Answers who may see, manage, own, publish to or open something, by combining permission checks
 * from Has with membership counts in SQL. Most checks run as a chain: an error or a yes returns at
 * once, and only a no moves on to the next route, usually from direct membership to membership
 * through a bound user group. Channel visibility is the exception and comes from the in-memory
 * model. Queries go through the bound database that handle() fetches, except in the owner-seed
 * functions, which read through the caller's handle.
 */
#include "perm/access.h"

#include <optional>

#include "db/channel_settings.h"
#include "perm/perm.h"
#include "perm/visibility_model.h"

namespace qirova::perm {
namespace {

// Turns an unbound database into an ordinary error, so callers pass it on instead of dereferencing
// null.
Result<db::Db*> handle() {
  db::Db* d = Database();
  if (!d) return fail("permission database not bound");
  return d;
}


// Expects SQL that yields one number, such as COUNT(*). No value or 0 gives false, while a failed
// query stays an error and is never reported as "no".
template <class... A>
Result<bool> exists(db::Querier& q, std::string_view sql, A&&... a) {
  auto r = q.scalar_int(sql, std::forward<A>(a)...);
  if (!r) return std::unexpected(r.error());
  return r->has_value() && **r > 0;
}

struct ChannelRow {
  std::string group_id;
  int64_t is_private = 0;
};

Result<ChannelRow> read_channel(db::Querier& q, std::string_view id) {
  // Stays empty if the callback never runs, which separates a missing channel from a failed query.
  std::optional<ChannelRow> row;
  auto st = q.query("SELECT group_id, is_private FROM channels WHERE id = ? LIMIT 1",
                    [&](const db::Row& r) { row = ChannelRow{r.text(0), r.i64(1)}; }, id);
  if (!st) return std::unexpected(st.error());
  if (!row) return std::unexpected(not_found("channel"));
  return *row;
}

struct GroupRow {
  // Empty for a top-level group.
  std::string parent_id;
  int64_t is_private = 0;
};

Result<GroupRow> read_group(db::Querier& q, std::string_view id) {
  std::optional<GroupRow> row;
  auto st = q.query("SELECT parent_id, is_private FROM channel_groups WHERE id = ? LIMIT 1",
                    [&](const db::Row& r) { row = GroupRow{r.text(0), r.i64(1)}; }, id);
  if (!st) return std::unexpected(st.error());
  if (!row) return std::unexpected(not_found("channel group"));
  return *row;
}

}  // namespace

// True if at least one user group bound to the channel has the user as a stored member. Direct
// channel membership is not considered here.
Result<bool> inChannelUserGroup(std::string_view user_id, std::string_view channel_id) {
  auto d = handle();
  if (!d) return std::unexpected(d.error());
  return exists(**d,
                "SELECT COUNT(*) FROM channel_user_groups cug JOIN user_group_members ugm "
                "ON ugm.group_id = cug.user_group_id WHERE cug.channel_id = ? AND ugm.user_id = ?",
                channel_id, user_id);
}

Result<bool> inChannelGroupUserGroup(std::string_view user_id, std::string_view group_id) {
  auto d = handle();
  if (!d) return std::unexpected(d.error());
  return exists(**d,
                "SELECT COUNT(*) FROM channel_group_user_groups cgug JOIN user_group_members ugm "
                "ON ugm.group_id = cgug.user_group_id WHERE cgug.channel_group_id = ? AND ugm.user_id = ?",
                group_id, user_id);
}

// Tests membership of this one group, directly or through a bound user group. It ignores
// is_private, the parent and administrator rights, so callers must deal with those themselves.
Result<bool> passesGroupGate(std::string_view user_id, std::string_view group_id) {
  auto d = handle();
  if (!d) return std::unexpected(d.error());
  auto member = exists(**d, "SELECT COUNT(*) FROM channel_group_members WHERE group_id = ? AND user_id = ?",
                       group_id, user_id);
  // Returns both an error and a yes; only a definite no goes on to the user groups.
  if (!member || *member) return member;
  return inChannelGroupUserGroup(user_id, group_id);
}

// Ignores the group the channel sits in: a public channel inside a private group gives true here,
// and CanSeeChannel is the check that includes the group. A public channel is answered before any
// look at the user.
Result<bool> CanAccessChannel(std::string_view user_id, std::string_view channel_id) {
  auto d = handle();
  if (!d) return std::unexpected(d.error());
  auto ch = read_channel(**d, channel_id);
  if (!ch) return std::unexpected(ch.error());
  if (ch->is_private == 0) return true;
  auto admin = Has(user_id, kAdministrator);
  if (!admin || *admin) return admin;
  auto member = exists(**d, "SELECT COUNT(*) FROM channel_members WHERE channel_id = ? AND user_id = ?",
                       channel_id, user_id);
  if (!member || *member) return member;
  return inChannelUserGroup(user_id, channel_id);
}

// Applies the parent's gate and then the group's own, looking one level up and no further. The
// group must exist even for an administrator, but an administrator returns before the parent is
// read, so a missing parent is an error only for others.
Result<bool> CanAccessGroup(std::string_view user_id, std::string_view group_id) {
  auto d = handle();
  if (!d) return std::unexpected(d.error());
  auto g = read_group(**d, group_id);
  if (!g) return std::unexpected(g.error());
  auto admin = Has(user_id, kAdministrator);
  if (!admin || *admin) return admin;
  if (!g->parent_id.empty()) {
    auto parent = read_group(**d, g->parent_id);
    if (!parent) return std::unexpected(parent.error());
    if (parent->is_private == 1) {
      auto pass = passesGroupGate(user_id, g->parent_id);
      if (!pass) return std::unexpected(pass.error());
      // Failing the parent is final, even for a direct member of the child group. Passing it is
      // not enough for a private child, which still applies its own gate below.
      if (!*pass) return false;
    }
  }
  if (g->is_private != 0) return passesGroupGate(user_id, group_id);
  return true;
}

Result<bool> CanSeeChannel(std::string_view user_id, std::string_view channel_id) {
  // From the in-memory model, which is rebuilt after every change to the tables it
  // is made of, so a revoked member is refused at once.
  auto state = CurrentVisibility();
  if (!state) return std::unexpected(state.error());
  return (*state)->CanSeeChannel(user_id, channel_id);
}

Result<SeeManage> CanSeeOrManageChannel(std::string_view user_id, std::string_view channel_id) {
  auto manage = Has(user_id, kManageChannels);
  if (!manage) return std::unexpected(manage.error());
  // A manager skips the visibility rules, so nothing else would notice an unknown id. The count
  // keeps that case a not-found error instead of a yes.
  if (*manage) {
    auto d = handle();
    if (!d) return std::unexpected(d.error());
    auto found = exists(**d, "SELECT COUNT(*) FROM channels WHERE id = ?", channel_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(not_found("channel"));
    return SeeManage{true, true};
  }
  auto see = CanSeeChannel(user_id, channel_id);
  if (!see) return std::unexpected(see.error());
  return SeeManage{*see, false};
}

Result<SeeManage> CanSeeOrManageGroup(std::string_view user_id, std::string_view group_id) {
  auto manage = Has(user_id, kManageChannels);
  if (!manage) return std::unexpected(manage.error());
  if (*manage) {
    auto d = handle();
    if (!d) return std::unexpected(d.error());
    auto found = exists(**d, "SELECT COUNT(*) FROM channel_groups WHERE id = ?", group_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(not_found("channel group"));
    return SeeManage{true, true};
  }
  // Unlike the channel variant, this reads the group rows from the database and not from the
  // visibility model.
  auto see = CanAccessGroup(user_id, group_id);
  if (!see) return std::unexpected(see.error());
  return SeeManage{*see, false};
}

// Looks only at the stored role, so an administrator without an owner row is not an owner here.
Result<bool> IsChannelOwner(std::string_view user_id, std::string_view channel_id) {
  auto d = handle();
  if (!d) return std::unexpected(d.error());
  return exists(**d,
                "SELECT COUNT(*) FROM channel_members WHERE channel_id = ? AND user_id = ? AND role = 'owner'",
                channel_id, user_id);
}

Result<bool> IsGroupOwner(std::string_view user_id, std::string_view group_id) {
  auto d = handle();
  if (!d) return std::unexpected(d.error());
  return exists(**d,
                "SELECT COUNT(*) FROM channel_group_members WHERE group_id = ? AND user_id = ? AND role = 'owner'",
                group_id, user_id);
}

Result<bool> IsServerAdmin(std::string_view user_id) { return Has(user_id, kAdministrator); }

// The join gives one row per binding: a user in two user groups that are both bound to G1 gets G1
// twice. Callers that need distinct ids must remove the repeats.
Result<std::vector<std::string>> boundChannelGroupIDs(std::string_view user_id) {
  auto d = handle();
  if (!d) return std::unexpected(d.error());
  std::vector<std::string> ids;
  auto st = (*d)->query(
      "SELECT cgug.channel_group_id FROM channel_group_user_groups cgug JOIN user_group_members ugm "
      "ON ugm.group_id = cgug.user_group_id WHERE ugm.user_id = ?",
      [&](const db::Row& r) { ids.push_back(r.text(0)); }, user_id);
  if (!st) return std::unexpected(st.error());
  return ids;
}

// Prefers the creator while that user still has a row, and otherwise falls back to the actor,
// whose id is not checked. Reading through q lets the check see a user inserted earlier in the
// same open transaction.
Result<OwnerSeed> OwnerSeedForPrivateChannel(db::Querier& q, std::string_view creator_id,
                                             std::string_view actor_id) {
  if (!creator_id.empty()) {
    auto found = exists(q, "SELECT COUNT(*) FROM users WHERE id = ?", creator_id);
    if (!found) return std::unexpected(found.error());
    if (*found) return OwnerSeed{std::string(creator_id), "creator"};
  }
  return OwnerSeed{std::string(actor_id), "actor; creator unknown"};
}

Result<OwnerSeed> OwnerSeedForPrivateGroup(db::Querier& q, std::string_view creator_id,
                                           std::string_view actor_id) {
  auto seed = OwnerSeedForPrivateChannel(q, creator_id, actor_id);
  // The reason text steers the logic here: if the "creator" wording changes in
  // OwnerSeedForPrivateChannel, the permission test below is silently skipped.
  if (!seed || seed->reason != "creator") return seed;
  // A creator who is also the actor keeps the seed without a permission test.
  if (creator_id == actor_id) return seed;
  auto holds = HasOn(q, creator_id, kManageChannels);
  if (!holds) return std::unexpected(holds.error());
  if (*holds) return seed;
  // The empty id tells the caller to seed no owner row; the actor is not used as a substitute.
  return OwnerSeed{"", "withheld; creator no longer holds manage_channels"};
}

Result<bool> CanPublishWHIP(std::string_view user_id, std::string_view channel_id) {
  auto d = handle();
  if (!d) return std::unexpected(d.error());
  // Comes first so that a channel without the exact value "true" refuses everyone, managers
  // included.
  if (db::GetChannelSettingOrDefault(**d, channel_id, "whip_enabled") != "true") return false;
  auto manage = Has(user_id, kManageChannels);
  if (!manage || *manage) return manage;
  auto direct = exists(**d, "SELECT COUNT(*) FROM wh_ip_publishers WHERE channel_id = ? AND user_id = ?",
                       channel_id, user_id);
  if (!direct || *direct) return direct;
  std::vector<db::Value> groups;
  auto st = (*d)->query("SELECT group_id FROM user_group_members WHERE user_id = ?",
                        [&](const db::Row& r) { groups.emplace_back(r.text(0)); }, user_id);
  if (!st) return std::unexpected(st.error());
  // Ids are bound in batches because SQLite limits the parameters of one statement. With 1200
  // groups the batches hold 500, 500 and 200 ids, each plus the channel id, and the first match
  // ends the loop. A user without groups skips it and gets false.
  for (size_t i = 0; i < groups.size(); i += 500) {
    size_t n = std::min<size_t>(500, groups.size() - i);
    // The channel id has to be the first argument, since its placeholder precedes the IN list.
    std::vector<db::Value> args{db::Value(std::string(channel_id))};
    args.insert(args.end(), groups.begin() + i, groups.begin() + i + n);
    std::optional<int64_t> count;
    st = (*d)->query_v("SELECT COUNT(*) FROM wh_ip_publisher_groups WHERE channel_id = ? AND user_group_id IN (" +
                           db::placeholders(n) + ")",
                       args, [&](const db::Row& r) { count = r.i64(0); });
    if (!st) return std::unexpected(st.error());
    if (count && *count > 0) return true;
  }
  return false;
}

Result<bool> CanAccessTerminal(std::string_view user_id) {
  auto d = handle();
  if (!d) return std::unexpected(d.error());
  auto rb = ReadRoleAndBan(**d, user_id);
  if (!rb) return std::unexpected(rb.error());
  const auto& [role, banned] = *rb;
  // Must precede the role test, or a banned owner would still get in.
  if (banned) return false;
  if (role == "owner") return true;
  // Administrators get no shortcut: apart from the owner, a user must be listed directly or belong
  // to a listed user group.
  auto listed = exists(**d, "SELECT COUNT(*) FROM terminal_users WHERE user_id = ?", user_id);
  if (!listed || *listed) return listed;
  return exists(**d,
                "SELECT COUNT(*) FROM terminal_user_groups tug JOIN user_group_members ugm "
                "ON ugm.group_id = tug.user_group_id WHERE ugm.user_id = ?",
                user_id);
}

}  // namespace qirova::perm
