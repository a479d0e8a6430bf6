#pragma once
// Group administration authority: what a user group confers on its members (its
// granted keys, the keys its bindings imply, the terminal list) and whether an
// acting user may administer it (change its members, delete it, change its
// grants). Nobody administers a group that confers more than he holds; the owner
// administers every group, and only the owner a group on the terminal list.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::perm {

struct GroupAuthority {
  std::vector<std::string> keys;         // granted keys, first occurrence in storage order
  std::vector<std::string> legacy_keys;  // keys the bindings imply, then manage_content for page visibility
  bool has_terminal = false;

  // "keys: a,b; legacy: c; terminal", or "no authority".
  std::string Summary() const;
};

struct GroupVerdict {
  bool can_administer = false;
  // Refused only for lack of manage_content that page visibility implies (not a grant).
  bool needs_content = false;
  GroupAuthority authority;
};

// The binding tables that imply a key, in the order they are examined.
enum class BindingKind { WHIPPublisher, NoteEditor, Channel, ChannelGroup, StickerPack, SoundPack, Badge, Terminal };

// One authority per requested id (empty for unknown ids) with a fixed number of
// queries however many groups are asked.
Result<std::map<std::string, GroupAuthority, std::less<>>> GroupHeldAuthorities(const std::vector<std::string>& ids);
Result<GroupAuthority> GroupHeldAuthority(std::string_view id);
// The ids among `ids` with at least one row of that kind.
Result<std::set<std::string, std::less<>>> linkedGroups(db::Querier& q, BindingKind kind,
                                                        const std::vector<std::string>& ids);

Result<GroupVerdict> CanAdministerGroupVerdict(std::string_view actor_id, std::string_view group_id);
Result<std::map<std::string, GroupVerdict, std::less<>>> CanAdministerGroups(std::string_view actor_id,
                                                                             const std::vector<std::string>& ids);
// The stored role; RECORD_NOT_FOUND for a missing user.
Result<std::string> actorRole(std::string_view user_id);

struct Administers {
  bool can = false;
  bool needs_content = false;
};
Result<Administers> administers(std::string_view actor_id, std::string_view role, const GroupAuthority& a);

// A channel of type "page" sits in the group or in one of its direct children.
Result<bool> GroupHoldsPageChannels(db::Querier& q, std::string_view channel_group_id);
// The user group is bound to a channel group that holds a page channel.
Result<bool> UserGroupConfersPageVisibility(db::Querier& q, std::string_view user_group_id);
Result<std::set<std::string, std::less<>>> pageHoldingUserGroups(db::Querier& q, const std::vector<std::string>& ids);

}  // namespace qirova::perm
