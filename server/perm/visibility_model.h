#pragma once
// Who may see a channel or a channel group, as one in-memory model of every
// visibility rule. LoadChannelVisibility reads it in one snapshot; the process
// keeps one current copy (CurrentVisibility) that is rebuilt after any change to
// the tables it is made of, so the hot paths (message send, fan-out) decide sight
// without reading the database.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "db/schema_channels.h"
#include "db/sqlite.h"

namespace qirova::perm {

class ChannelVisibility {
 public:
  using Users = std::set<std::string, std::less<>>;
  using UsersBy = std::map<std::string, Users, std::less<>>;

  std::map<std::string, db::ChannelGroup, std::less<>> groups;
  UsersBy groupMembers;       // channel group id -> users with a member row (any role)
  UsersBy channelMembers;     // channel id -> users with a member row (any role)
  UsersBy boundMembers;       // channel id -> members of user groups bound to the channel
  UsersBy boundGroupMembers;  // channel group id -> members of user groups bound to the group

  // A member row of the group or membership of a user group bound to it.
  bool inGroup(std::string_view group_id, std::string_view user_id) const;
  // A missing group is hidden from everybody; otherwise administrators see it, and
  // others need the private parent and the private group opened to them.
  bool CanSeeGroup(std::string_view user_id, bool admin, std::string_view group_id) const;
  // A private channel needs a member row or a bound user group (unless admin), and a
  // grouped channel needs its group visible: both tests must pass.
  bool CanSee(std::string_view user_id, bool admin, const db::Channel& c) const;
  bool CanSee(std::string_view user_id, bool admin, std::string_view channel_id, bool is_private,
              std::string_view group_id) const;
  // The visible records, in the order given.
  std::vector<db::Channel> Filter(std::string_view user_id, bool admin, const std::vector<db::Channel>& list) const;
};

// Five reads in one transaction; no partial model is ever returned.
Result<ChannelVisibility> LoadChannelVisibility(db::Db& db);

// What sight needs of one channel.
struct ChannelSight {
  std::string name;
  std::string type;
  std::string group_id;
  bool is_private = false;
};

// The model plus every channel, read in one snapshot.
struct VisibilityState {
  ChannelVisibility rules;
  std::unordered_map<std::string, ChannelSight> channels;
  uint64_t generation = 0;

  const ChannelSight* channel(std::string_view id) const;
  // Same answers and errors as CanSeeChannel: a missing channel (or its missing
  // group or parent) is kNotFoundCode; the administrator key is asked only for a
  // private or grouped channel.
  Result<bool> CanSeeChannel(std::string_view user_id, std::string_view channel_id) const;
};

// The current state of the bound database, rebuilt when a channel, group, member,
// binding or user-group table changed since it was read.
Result<std::shared_ptr<const VisibilityState>> CurrentVisibility();
// Forces the next CurrentVisibility to read again (for writes made outside the
// bound connection). Changes through the bound connection need no call.
void InvalidateVisibility();

}  // namespace qirova::perm
