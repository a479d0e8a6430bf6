/*
 * Assembles the first payload a signed-in client receives: one JSON object with the user,
 * permissions, channels, presence, read positions, conversations, badges and groups.
 * BuildReadyPayload makes a builder for a single request and runs build(), which opens a read
 * transaction, lets buildIn() fill the object, and adds the voice data once the transaction has
 * ended. The steps hand data on through members, so their order matters: permissions decide how
 * channels load, read markers must precede both unread counts, and the loaded groups and users
 * feed badges and group membership. Any failed step before the voice data ends the build with its
 * error.
 */
#include "ready/ready.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json_keys.h"
#include "common/log.h"
#include "common/timeutil.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "db/schema_channels.h"
#include "db/channel_lookup.h"
#include "db/message_tallies.h"
#include "db/schema_media.h"
#include "perm/perm.h"
#include "perm/visibility_model.h"
#include "presence/presence.h"
#include "voice/manager.h"

namespace qirova::ready {
namespace json = boost::json;
namespace {

using StrList = std::vector<std::string>;
// Iteration order is unspecified, so these maps serve for lookups by key; output that needs a
// steady order goes through a std::map or follows a vector instead.
template <class V>
using ByKey = std::unordered_map<std::string, V>;

// The badge each role shows unless the user hid it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kRoleBadges = {{
    {"owner", "system_owner"},
    {"admin", "system_admin"},
    {"bot", "system_bot"},
}};

std::string secs(time::TimePoint t) { return time::format_rfc3339(t); }

// One builder per READY: every failed read is logged with the user and returned.
class ReadyBuilder {
 public:
  // Keeps references to db and req, so both must outlive the builder; the user id is copied. live_
  // may be null, in which case the online list and the voice keys stay empty.
  ReadyBuilder(db::Db& db, const Request& req) : db_(db), req_(req), live_(req.live), uid_(req.user_id) {}

  // Every read runs in one read transaction: one snapshot, one lock acquisition.
  Result<json::object> build();

 private:
  Result<json::object> buildIn();
  // Hands the error back after logging it, so a caller can log and return in one expression:
  // return fail(failed("channels", e)).
  Error failed(std::string_view what, const Error& e) const {
    log::error(fmt::format("Failed to read {} for READY (user {}): {}", what, uid_, e.message));
    return e;
  }

  Result<json::object> me();
  Status loadGroupsAndUsers();
  Status loadChannels();
  Result<json::array> onlineUsers();
  Result<json::array> readStates();
  Status unreadCounts(json::object& unread, json::object& mentions);
  Status dmConversations(json::array& out, json::object& unread);
  Status badges(json::array& list, json::object& shown);
  json::array userGroups() const;
  void voiceKeys(json::object& d) const;

  db::Db& db_;
  // Set just for the duration of the transaction callback in build() and null otherwise. Code that
  // runs after the transaction, such as voiceKeys(), has to read through db_.
  db::Querier* q_ = nullptr;  // the open read transaction
  const Request& req_;
  const LiveState* live_;
  std::string uid_;

  // Set by buildIn() from the resolved permissions before loadChannels() reads it.
  bool admin_ = false;
  // Sorted by type, then name. That order carries through to the group list in the payload and to
  // the order in which group badges are added to a user.
  std::vector<db::UserGroup> groups_;
  ByKey<StrList> group_members_;  // stored members by group id, in read order
  // After loadChannels() this holds just the channels the user may see. The channel list, the
  // unread counts and the voice keys all walk it, so a channel dropped there appears in none of
  // them.
  std::vector<db::Channel> channels_;
  // Filled by readStates(). Channels and conversations share the map, so unreadCounts() and
  // dmConversations() look up their ids in the same way; run before readStates(), they would count
  // from 0 for everything.
  std::unordered_map<std::string, int64_t> markers_;  // channel or conversation id -> last read id
  std::vector<std::pair<std::string, std::string>> users_;  // every user's id and role
};

Result<json::object> ReadyBuilder::build() {
  // Keeps the builder's result beside the transaction's own status. Empty means the callback never
  // ran; a value next to a failed status means the transaction failed after the payload was built.
  std::optional<Result<json::object>> out;
  auto st = db_.read_transaction([&](db::Tx& tx) -> Status {
    q_ = &tx;
    out = buildIn();
    q_ = nullptr;
    // Returning the error makes the transaction fail too, so st and out both hold a failure. The
    // check below uses that to avoid logging the same failure twice.
    if (!*out) return fail(out->error());
    return {};
  });
  if (!st && (!out || *out)) {
    // Opening or ending the read transaction failed (the builder's own failures are logged).
    log::error(fmt::format("Failed to read the READY snapshot (user {}): {}", uid_, st.error().message));
    return fail(st.error());
  }
  if (!out || !*out) return fail(out ? out->error() : st.error());  // the builder's failure, logged by it
  // Outside the read transaction: a room's actor may be waiting for the database.
  voiceKeys(**out);
  return std::move(*out);
}

// 8. Voice rooms of the listed channels, from the voice manager.
void ReadyBuilder::voiceKeys(json::object& d) const {
  auto* m = live_ ? live_->Voice() : nullptr;
  // Without a voice manager the empty array and objects that buildIn() put under these keys stay
  // in place, so the client still finds them.
  if (!m) return;
  json::array states;
  json::object streaming, names;
  for (const auto& c : channels_) {
    auto users = m->GetRoomUsers(c.id);
    if (!users.empty()) {
      auto sharers = m->GetScreenShareUsers(c.id);
      auto created = m->GetRoomCreatedAt(c.id);
      // A room with users but no known creation time sends an empty string.
      const std::string started = created ? secs(*created) : "";
      for (const auto& u : users) {
        auto mute = live_->Mute(u);
        states.push_back(json::object{{"channel_id", c.id},
                                      {"is_deafened", mute.deafened},
                                      {"is_muted", mute.muted},
                                      {"screen_sharing", std::find(sharers.begin(), sharers.end(), u) != sharers.end()},
                                      {"session_started_at", started},
                                      {"user_id", u}});
      }
    }
    // Asked even when the room has no users, so a channel with a stream and nobody in voice still
    // appears under the streaming channels.
    auto pubs = m->GetWHIPStreamers(c.id);
    if (pubs.empty()) continue;
    json::array list;
    for (auto& p : pubs) list.emplace_back(p);
    streaming[c.id] = std::move(list);
    // The display name is optional: if the setting is missing or its read fails, the channel is
    // still listed as streaming, just without an entry in the names object. Such a failure doesn't
    // fail the payload.
    if (auto row = db::find<db::ChannelSetting>(db_, c.id, std::string("whip_display_name")); row && *row)
      names[c.id] = (*row)->value;
  }
  d["voice_states"] = std::move(states);
  // Both objects were filled in channel order, and a Boost.JSON object keeps insertion order, so
  // they are sorted by key here.
  SortKeys(names);
  SortKeys(streaming);
  d["whip_display_names"] = std::move(names);
  d["whip_streaming_channels"] = std::move(streaming);
}

// The signed-in user's own record.
Result<json::object> ReadyBuilder::me() {
  auto user = db::find<db::User>(*q_, uid_);
  if (!user || !*user) {
    // Two cases end here: the read failed, which passes its own error on, or it succeeded without
    // a row, which becomes a not-found error.
    Error e = user ? Error{std::string(perm::kNotFoundCode), "record not found"} : user.error();
    log::error(fmt::format("Failed to get user for READY: {}", e.message));
    return fail(e);
  }
  const db::User& u = **user;
  return json::object{
      {"avatar_border_color", u.avatar_border_color},
      {"avatar_url", u.avatar_url},
      {"banner_url", u.banner_url},
      {"bio", u.bio},
      {"created_at", secs(u.created_at)},
      {"id", u.id},
      {"nickname", u.nickname},
      {"role", u.role},
      {"status", u.status},
      {"username", u.username},
  };
}

// User groups, their stored members, and every user's id and role.
Status ReadyBuilder::loadGroupsAndUsers() {
  auto groups = db::select<db::UserGroup>(*q_, "ORDER BY type ASC, name ASC");
  if (!groups) return fail(failed("user groups", groups.error()));
  groups_ = std::move(*groups);
  // Rows are grouped by group id as they arrive. A group without rows gets no entry at all, which
  // userGroups() later turns into a null member list.
  auto st = q_->query("SELECT group_id, user_id FROM user_group_members",
                      [&](const db::Row& r) { group_members_[r.text(0)].push_back(r.text(1)); });
  if (!st) return fail(failed("user group members", st.error()));
  st = q_->query("SELECT id, role FROM users", [&](const db::Row& r) { users_.emplace_back(r.text(0), r.text(1)); });
  if (!st) return fail(failed("users", st.error()));
  return {};
}

// Runs inside the transaction with q_ set. Results are collected in locals first and moved into
// the object at the end, so a failing step returns before any partial payload exists.
Result<json::object> ReadyBuilder::buildIn() {
  // 1. The user.
  auto me_obj = me();
  if (!me_obj) return fail(me_obj.error());

  // 2. Permissions.
  auto resolved = perm::Resolve(uid_);
  if (!resolved) {
    log::error(fmt::format("Failed to resolve permissions for READY (user {}): {}", uid_, resolved.error().message));
    return fail(resolved.error());
  }
  admin_ = resolved->Has(perm::kAdministrator);
  json::array my_permissions;
  for (auto& k : resolved->KeyList()) my_permissions.emplace_back(k);

  // 3. User groups and their stored members.
  if (auto g = loadGroupsAndUsers(); !g) return fail(g.error());

  // 4. Channels.
  if (auto c = loadChannels(); !c) return fail(c.error());
  json::array channels;
  channels.reserve(channels_.size());
  for (const auto& c : channels_) channels.emplace_back(req_.channel_payload(c));

  // 5.-7. Presence, read markers, counts.
  auto online = onlineUsers();
  if (!online) return fail(online.error());
  auto reads = readStates();
  if (!reads) return fail(reads.error());
  json::object unread_counts, mention_counts;
  if (auto c = unreadCounts(unread_counts, mention_counts); !c) return fail(c.error());

  // 9. Default channel.
  auto def = q_->scalar_text("SELECT value FROM server_settings WHERE key = ?", "default_channel_id");
  if (!def) return fail(failed("default channel", def.error()));

  // 10.-12.
  json::array dms;
  json::object dm_unread;
  if (auto c = dmConversations(dms, dm_unread); !c) return fail(c.error());
  json::array badge_list;
  json::object user_badges;
  if (auto c = badges(badge_list, user_badges); !c) return fail(c.error());

  // 8. Voice rooms: filled after the transaction (voiceKeys).
  json::object d;
  // Room for the 22 keys below, which are added in alphabetical order.
  d.reserve(22);
  d.emplace("badges", std::move(badge_list));
  d.emplace("channels", std::move(channels));
  // No stored setting gives an empty string; a failed read has already returned above.
  d.emplace("default_channel_id", def->value_or(""));
  d.emplace("dm_conversations", std::move(dms));
  d.emplace("dm_unread_counts", std::move(dm_unread));
  d.emplace("is_owner", resolved->is_owner);
  d.emplace("me", std::move(*me_obj));
  d.emplace("mention_counts", std::move(mention_counts));
  d.emplace("my_permissions", std::move(my_permissions));
  d.emplace("online_users", std::move(*online));
  d.emplace("permissions_epoch", resolved->epoch);
  d.emplace("read_states", std::move(*reads));
  d.emplace("server_edition", req_.server_edition);
  d.emplace("server_protocol", req_.server_protocol);
  d.emplace("server_time", secs(time::now()));
  d.emplace("server_version", req_.server_version);
  d.emplace("unread_counts", std::move(unread_counts));
  d.emplace("user_badges", std::move(user_badges));
  d.emplace("user_groups", userGroups());
  // These three hold their alphabetical place. voiceKeys() later assigns to the same keys, which
  // replaces the values without moving them.
  d.emplace("voice_states", json::array{});
  d.emplace("whip_display_names", json::object{});
  d.emplace("whip_streaming_channels", json::object{});
  return d;
}

// Administrators get all channels by position and return before the membership and group checks.
// Everyone else gets the public channels, then the private ones they belong to, minus those in
// groups hidden from them.
Status ReadyBuilder::loadChannels() {
  if (admin_) {
    auto all = db::select<db::Channel>(*q_, "ORDER BY position");
    if (!all) return fail(failed("channels", all.error()));
    channels_ = std::move(*all);
    return {};
  }
  auto pub = db::select<db::Channel>(*q_, "WHERE is_private = 0 ORDER BY position");
  if (!pub) return fail(failed("channels", pub.error()));
  channels_ = std::move(*pub);

  // Private channels the user belongs to: member rows, then user groups bound to the
  // channel that hold a stored membership of the user.
  StrList ids;
  std::unordered_set<std::string> seen;
  // A channel can be reached both by a member row and through one or more user groups. The set
  // lets its id into the list once, so the channel isn't loaded or sent twice.
  auto add = [&](const db::Row& r) {
    auto id = r.text(0);
    if (seen.insert(id).second) ids.push_back(std::move(id));
  };
  auto st = q_->query("SELECT channel_id FROM channel_members WHERE user_id = ?", add, uid_);
  if (!st) return fail(failed("channel memberships", st.error()));
  st = q_->query(
      "SELECT cug.channel_id FROM channel_user_groups cug "
      "JOIN user_group_members ugm ON ugm.group_id = cug.user_group_id WHERE ugm.user_id = ?",
      add, uid_);
  if (!st) return fail(failed("channel memberships", st.error()));
  if (!ids.empty()) {
    auto rows = db::channels_by_ids(*q_, ids);
    if (!rows) return fail(failed("private channels", rows.error()));
    std::vector<db::Channel> priv;
    // Membership rows may also point at public channels. Those are already in channels_ from the
    // first query, so keeping them here would list them twice.
    for (auto& c : *rows)
      if (c.is_private == 1) priv.push_back(std::move(c));
    // Sorts just the private channels, which then follow the public ones: public positions 1 and 5
    // with a private 3 give the order 1, 5, 3.
    std::stable_sort(priv.begin(), priv.end(), [](const auto& a, const auto& b) { return a.position < b.position; });
    for (auto& c : priv) channels_.push_back(std::move(c));
  }

  // Channels inside a group the user may not see are dropped.
  auto vis = perm::LoadChannelVisibility(db_);
  if (!vis) {
    log::error(fmt::format("Failed to load group visibility for READY (user {}): {}", uid_, vis.error().message));
    return fail(vis.error());
  }
  // A channel with an empty group_id belongs to no group and stays.
  std::erase_if(channels_, [&](const db::Channel& c) {
    return !c.group_id.empty() && !vis->CanSeeGroup(uid_, false, c.group_id);
  });
  return {};
}

Result<json::array> ReadyBuilder::onlineUsers() {
  json::array out;
  if (!live_) return out;
  auto ids = live_->OnlineUserIDs();
  // Ids are queried in batches of at most 500 to bound the placeholders in one statement: 1200 ids
  // give batches of 500, 500 and 200. An id without a row in users yields no entry.
  for (size_t i = 0; i < ids.size(); i += 500) {
    size_t n = std::min<size_t>(500, ids.size() - i);
    std::vector<db::Value> args(ids.begin() + i, ids.begin() + i + n);
    Error err;
    auto st = q_->query_v(
        "SELECT id, username, nickname, avatar_url, banner_url, bio, avatar_border_color, role, status, created_at "
        "FROM users WHERE id IN (" + db::placeholders(n) + ")",
        args, [&](const db::Row& r) {
          auto id = r.text(0);
          // The id list was taken before the query, and a user may have gone offline since then.
          // Asking again leaves such a user out.
          if (!live_->IsOnline(id)) return;
          out.emplace_back(json::object{
              {"avatar_border_color", r.text(6)},
              {"avatar_url", r.text(3)},
              {"banner_url", r.text(4)},
              {"bio", r.text(5)},
              {"created_at", secs(db::parse_time(r.text_view(9)))},
              {"id", id},
              {"is_online", true},
              {"nickname", r.text(2)},
              {"role", r.text(7)},
              {"status", r.text(8)},
              {"username", r.text(1)},
          });
        });
    if (!st) return fail(failed("online users", st.error()));
  }
  return out;
}

Result<json::array> ReadyBuilder::readStates() {
  auto rows = db::select<db::ChannelRead>(*q_, "WHERE user_id = ?", uid_);
  if (!rows) return fail(failed("read markers", rows.error()));
  json::array out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    markers_[r.channel_id] = r.last_read_message_id;
    out.emplace_back(json::object{
        {"channel_id", r.channel_id},
        {"last_read_message_id", r.last_read_message_id},
        {"updated_at", secs(r.updated_at)},
    });
  }
  return out;
}

// Counts text channels alone. Zero counts are left out, so a channel missing from either object
// has nothing to report.
Status ReadyBuilder::unreadCounts(json::object& unread, json::object& mentions) {
  // Own and deleted messages are not news to the user. The counts come from the message
  // tallies: a bounded read per channel, however much is unread.
  std::map<std::string, int64_t> u, m;
  for (const auto& c : channels_) {
    if (c.type != "text") continue;
    auto it = markers_.find(c.id);
    // A channel without a marker has never been read, so it counts from message id 0.
    auto n = db::count_unread(*q_, "channel", c.id, uid_, it == markers_.end() ? 0 : it->second);
    if (!n) return fail(failed("unread counts", n.error()));
    if (n->unread > 0) u[c.id] = n->unread;
    if (n->mentions > 0) m[c.id] = n->mentions;
  }
  for (auto& [id, n] : u) unread.emplace(id, n);
  for (auto& [id, n] : m) mentions.emplace(id, n);
  return {};
}

// Builds one entry per conversation with its partner, last message and unread count, and puts the
// most recently active first. Each conversation costs several reads of its own.
Status ReadyBuilder::dmConversations(json::array& out, json::object& unread) {
  auto convs = db::select<db::DMConversation>(*q_, "WHERE user1_id = ? OR user2_id = ? ORDER BY created_at DESC", uid_,
                                              uid_);
  if (!convs) return fail(failed("conversations", convs.error()));
  struct Entry {
    time::TimePoint activity;
    json::object obj;
  };
  std::vector<Entry> entries;
  std::map<std::string, int64_t> counts;
  for (const auto& c : *convs) {
    const std::string& other = c.user1_id == uid_ ? c.user2_id : c.user1_id;
    auto card = presence::ReadUserCard(*q_, other);
    if (!card) return fail(failed("conversation partner", card.error()));
    // Skips the whole conversation, so its unread count isn't reported either.
    if (!*card) continue;  // the other party's account is gone
    const presence::UserCard& o = **card;
    json::object other_user{
        {"avatar_border_color", o.avatar_border_color}, {"avatar_url", o.avatar_url}, {"id", o.id},
        {"nickname", o.nickname}, {"role", o.role}, {"status", o.status}, {"username", o.username},
    };

    // Activity starts as the creation time and is replaced by the time of the newest message, if
    // there is one. A conversation created on day 1 with a message on day 9 therefore sorts before
    // an empty one created on day 5.
    Entry e{c.created_at, {}};
    std::optional<json::object> last;
    auto st = q_->query(
        "SELECT id, author_id, content, created_at FROM messages WHERE target_type = 'dm' AND target_id = ? "
        "ORDER BY id DESC LIMIT 1",
        [&](const db::Row& r) {
          auto created = db::parse_time(r.text_view(3));
          e.activity = created;
          last = json::object{
              {"author_id", r.text(1)}, {"content", r.text(2)}, {"created_at", secs(created)}, {"id", r.i64(0)}};
        },
        c.id);
    if (!st) return fail(failed("last direct message", st.error()));

    auto mk = markers_.find(c.id);
    int64_t marker = mk == markers_.end() ? 0 : mk->second;
    auto n = db::count_unread(*q_, "dm", c.id, uid_, marker);
    if (!n) return fail(failed("direct message unread counts", n.error()));
    if (n->unread > 0) counts[c.id] = n->unread;

    e.obj.emplace("created_at", secs(c.created_at));
    e.obj.emplace("id", c.id);
    // The key is absent, not null, when the conversation has no messages.
    if (last) e.obj.emplace("last_message", std::move(*last));
    e.obj.emplace("other_user", std::move(other_user));
    entries.push_back(std::move(e));
  }
  // Stable, so conversations with equal activity keep the query's order, newest created first.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.activity > b.activity; });
  out.reserve(entries.size());
  for (auto& e : entries) out.emplace_back(std::move(e.obj));
  for (auto& [id, n] : counts) unread.emplace(id, n);
  return {};
}

// Fills the list of active badges, then works out which badge ids each user shows: the role badge,
// the user's displayed badges in their chosen order, then badges from groups. A hidden badge is
// never added by role or group.
Status ReadyBuilder::badges(json::array& list, json::object& shown_out) {
  auto active = db::select<db::Badge>(*q_, "WHERE is_active = 1 ORDER BY position ASC");
  if (!active) return fail(failed("badges", active.error()));
  list.reserve(active->size());
  for (const auto& b : *active) list.emplace_back(db::to_json(b));

  ByKey<StrList> shown;
  ByKey<std::unordered_set<std::string>> hidden;
  auto st = q_->query("SELECT user_id, badge_id FROM user_badges WHERE is_displayed = 1 ORDER BY display_position ASC",
                      [&](const db::Row& r) { shown[r.text(0)].push_back(r.text(1)); });
  if (!st) return fail(failed("user badges", st.error()));
  st = q_->query("SELECT user_id, badge_id FROM user_badges WHERE is_displayed = 0",
                 [&](const db::Row& r) { hidden[r.text(0)].insert(r.text(1)); });
  if (!st) return fail(failed("user badges", st.error()));
  ByKey<StrList> group_badges;
  st = q_->query("SELECT badge_id, user_group_id FROM badge_user_groups",
                 [&](const db::Row& r) { group_badges[r.text(1)].push_back(r.text(0)); });
  if (!st) return fail(failed("group badges", st.error()));

  // Custom groups of each user, in user-group order.
  ByKey<StrList> custom;
  for (const auto& g : groups_) {
    // System groups take their members from roles, so stored rows for them are ignored here; the
    // virtual groups are added per user further down.
    if (g.type == "system") continue;
    auto it = group_members_.find(g.id);
    if (it == group_members_.end()) continue;
    for (const auto& uid : it->second) custom[uid].push_back(g.id);
  }

  // Shared empty values that let the lookups below yield a reference when a user or group has no
  // entry, without building a container each time.
  static const StrList kNone;
  static const std::unordered_set<std::string> kNoneHidden;
  std::map<std::string, StrList> result;
  for (const auto& [uid, role] : users_) {
    auto si = shown.find(uid);
    StrList mine = si == shown.end() ? StrList{} : si->second;
    auto hi = hidden.find(uid);
    const auto& hid = hi == hidden.end() ? kNoneHidden : hi->second;
    // Starts with the displayed badges, so a role or group badge that the user already shows keeps
    // its chosen place and isn't repeated.
    std::unordered_set<std::string> done(mine.begin(), mine.end());

    for (auto [r, badge] : kRoleBadges) {
      if (r != role) continue;
      std::string b(badge);
      if (!hid.count(b) && !done.count(b)) {
        // Goes to the front: an owner who displays badge x gets system_owner, x. If the owner
        // already displays system_owner in second place, it stays there.
        mine.insert(mine.begin(), b);
        done.insert(b);
      }
    }
    StrList user_groups;
    if (auto ci = custom.find(uid); ci != custom.end()) user_groups = ci->second;
    // Virtual groups come after the custom ones, so a badge granted by both takes its position
    // from the custom group.
    for (const auto& vg : perm::VirtualGroups())
      if (std::find(vg.roles.begin(), vg.roles.end(), role) != vg.roles.end()) user_groups.emplace_back(vg.id);
    for (const auto& gid : user_groups) {
      auto gi = group_badges.find(gid);
      for (const auto& b : gi == group_badges.end() ? kNone : gi->second) {
        if (done.count(b) || hid.count(b)) continue;
        mine.push_back(b);
        done.insert(b);
      }
    }
    // Users without badges get no key in the payload.
    if (!mine.empty()) result[uid] = std::move(mine);
  }
  for (auto& [uid, ids] : result) {
    json::array a;
    for (auto& b : ids) a.emplace_back(b);
    shown_out.emplace(uid, std::move(a));
  }
  return {};
}

// Relies on loadGroupsAndUsers() having filled the groups, members and users.
json::array ReadyBuilder::userGroups() const {
  json::array out;
  out.reserve(groups_.size());
  for (const auto& g : groups_) {
    // Starts as JSON null and stays so for a custom group without stored members. A system group
    // gets an array, which is empty if no virtual group has its id or no user has a matching role.
    json::value members;
    if (g.type == "system") {
      // Virtual groups: everyone whose role the group takes in.
      const perm::VirtualGroup* vg = nullptr;
      for (const auto& v : perm::VirtualGroups())
        if (v.id == g.id) vg = &v;
      json::array ids;
      if (vg)
        for (const auto& [uid, role] : users_)
          if (std::find(vg->roles.begin(), vg->roles.end(), role) != vg->roles.end()) ids.emplace_back(uid);
      members = std::move(ids);
    } else if (auto it = group_members_.find(g.id); it != group_members_.end()) {
      json::array ids;
      for (const auto& uid : it->second) ids.emplace_back(uid);
      members = std::move(ids);
    }
    out.emplace_back(json::object{
        {"badge_id", g.badge_id},
        {"color", g.color},
        {"created_at", secs(g.created_at)},
        {"created_by", g.created_by},
        {"id", g.id},
        {"member_ids", std::move(members)},
        {"name", g.name},
        {"type", g.type},
    });
  }
  return out;
}

}  // namespace

// The builder lives for this one call, so no state carries over between requests and the
// references it keeps stay valid throughout.
Result<json::object> BuildReadyPayload(db::Db& db, const Request& req) { return ReadyBuilder(db, req).build(); }

}  // namespace qirova::ready
