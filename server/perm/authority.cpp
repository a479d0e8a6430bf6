/*
 * Reads what user groups confer from the permission database and decides whether an actor may
 * administer them. GroupHeldAuthorities gathers granted keys, binding keys and the terminal flag
 * for a batch of groups, actorRole reads the actor's role, and administers weighs the two, asking
 * Has about one key at a time. GroupHeldAuthorities and actorRole work on the bound database,
 * while helpers with a Querier parameter use the one passed in. The first failed query ends the
 * call with its error, so a half-filled authority is not returned.
 */
#include "perm/authority.h"

#include <algorithm>

#include "perm/perm.h"

namespace qirova::perm {
namespace {

// The table name is a literal that ends up in SQL text, because SQLite cannot bind a table name as
// a parameter.
struct Binding {
  BindingKind kind;
  const char* table;
  std::string_view key;
};

// Examined in this order; the terminal list implies no key and is read apart.
constexpr Binding kBindings[] = {
    {BindingKind::WHIPPublisher, "wh_ip_publisher_groups", kManageChannels},
    {BindingKind::NoteEditor, "note_editor_groups", kManageChannels},
    {BindingKind::Channel, "channel_user_groups", kManageChannels},
    {BindingKind::ChannelGroup, "channel_group_user_groups", kManageChannels},
    {BindingKind::StickerPack, "sticker_pack_user_groups", kManageExpressions},
    {BindingKind::SoundPack, "sound_pack_user_groups", kManageExpressions},
    {BindingKind::Badge, "badge_user_groups", kManageRoles},
};

// A kind without a row in kBindings falls through to the terminal table, so a new kind needs its
// row there before it is used.
const char* table_of(BindingKind k) {
  if (k == BindingKind::Terminal) return "terminal_user_groups";
  for (const auto& b : kBindings)
    if (b.kind == k) return b.table;
  return "terminal_user_groups";
}

// Keeps the first occurrence and its position. A group bound through both Channel and ChannelGroup
// thus lists manage_channels once.
void add_once(std::vector<std::string>& list, std::string_view key) {
  if (std::find(list.begin(), list.end(), key) == list.end()) list.emplace_back(key);
}

using IdSet = std::set<std::string, std::less<>>;

IdSet to_set(const std::vector<std::string>& ids) { return IdSet(ids.begin(), ids.end()); }

db::Querier* bound_db() { return Database(); }

Error no_database() { return Error{"INTERNAL_ERROR", "permission engine has no database"}; }

void join_into(std::string& out, const std::vector<std::string>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += list[i];
  }
}

}  // namespace

std::string GroupAuthority::Summary() const {
  std::string out;
  // Puts "; " only between parts, so an authority with just a terminal entry reads "terminal" with
  // no leading separator.
  auto part = [&](std::string_view text) {
    if (!out.empty()) out += "; ";
    out += text;
  };
  if (!keys.empty()) {
    std::string p = "keys: ";
    join_into(p, keys);
    part(p);
  }
  if (!legacy_keys.empty()) {
    std::string p = "legacy: ";
    join_into(p, legacy_keys);
    part(p);
  }
  if (has_terminal) part("terminal");
  return out.empty() ? "no authority" : out;
}

// Each query reads the whole (small) binding table once and intersects in memory,
// so the number of queries does not grow with the number of groups asked.
Result<IdSet> linkedGroups(db::Querier& q, BindingKind kind, const std::vector<std::string>& ids) {
  IdSet out;
  if (ids.empty()) return out;
  const IdSet wanted = to_set(ids);
  auto st = q.query(std::string("SELECT DISTINCT user_group_id FROM ") + table_of(kind), [&](const db::Row& r) {
    std::string id = r.text(0);
    if (wanted.contains(id)) out.insert(std::move(id));
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// Looks exactly one level down the group tree. With a page channel in `child`, whose parent is
// `top`, a user group bound to either one qualifies; a page in a child of `child` counts for
// `child` but not for `top`.
Result<IdSet> pageHoldingUserGroups(db::Querier& q, const std::vector<std::string>& ids) {
  IdSet out;
  if (ids.empty()) return out;
  const IdSet wanted = to_set(ids);
  auto st = q.query(
      "SELECT DISTINCT cgug.user_group_id FROM channel_group_user_groups cgug WHERE EXISTS ("
      " SELECT 1 FROM channels c WHERE c.type = 'page' AND (c.group_id = cgug.channel_group_id OR c.group_id IN"
      " (SELECT g.id FROM channel_groups g WHERE g.parent_id = cgug.channel_group_id)))",
      [&](const db::Row& r) {
        std::string id = r.text(0);
        if (wanted.contains(id)) out.insert(std::move(id));
      });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<bool> UserGroupConfersPageVisibility(db::Querier& q, std::string_view user_group_id) {
  auto s = pageHoldingUserGroups(q, {std::string(user_group_id)});
  if (!s) return std::unexpected(s.error());
  return s->contains(user_group_id);
}

Result<bool> GroupHoldsPageChannels(db::Querier& q, std::string_view channel_group_id) {
  // The numbered parameter ?1 appears twice but is bound once, so both uses get the same id.
  auto n = q.scalar_int(
      "SELECT EXISTS (SELECT 1 FROM channels WHERE type = 'page' AND (group_id = ?1 OR group_id IN"
      " (SELECT id FROM channel_groups WHERE parent_id = ?1)))",
      channel_group_id);
  if (!n) return std::unexpected(n.error());
  return n->value_or(0) != 0;
}

Result<std::map<std::string, GroupAuthority, std::less<>>> GroupHeldAuthorities(const std::vector<std::string>& ids) {
  std::map<std::string, GroupAuthority, std::less<>> out;
  if (ids.empty()) return out;
  db::Querier* q = bound_db();
  if (!q) return std::unexpected(no_database());
  // Seeds an entry for each requested id, which is why unknown ids come back with an empty
  // authority and duplicates collapse. The later out[g] accesses add no entries, since the linked
  // sets are subsets of ids.
  for (const auto& id : ids) out.try_emplace(id);

  // This reads grants of any scope, unlike ResolveOn, which takes server scope only. The rowid
  // order is what gives keys its storage order.
  auto st = q->query(
      "SELECT subject_id, permission FROM permission_grants WHERE subject_type = 'user_group' ORDER BY rowid",
      [&](const db::Row& r) {
        auto it = out.find(r.text_view(0));
        if (it != out.end()) add_once(it->second.keys, r.text_view(1));
      });
  if (!st) return std::unexpected(st.error());

  // The order of kBindings fixes the order of legacy_keys, and with it the text of Summary.
  for (const auto& b : kBindings) {
    auto linked = linkedGroups(*q, b.kind, ids);
    if (!linked) return std::unexpected(linked.error());
    for (const auto& g : *linked) add_once(out[g].legacy_keys, b.key);
  }
  auto pages = pageHoldingUserGroups(*q, ids);
  if (!pages) return std::unexpected(pages.error());
  // Runs after the bindings so that manage_content comes last among the implied keys.
  for (const auto& g : *pages) add_once(out[g].legacy_keys, kManageContent);

  auto term = linkedGroups(*q, BindingKind::Terminal, ids);
  if (!term) return std::unexpected(term.error());
  for (const auto& g : *term) out[g].has_terminal = true;
  return out;
}

Result<GroupAuthority> GroupHeldAuthority(std::string_view id) {
  auto all = GroupHeldAuthorities({std::string(id)});
  if (!all) return std::unexpected(all.error());
  // One id was asked for, so the map holds exactly one entry and begin() can be dereferenced.
  return std::move(all->begin()->second);
}

Result<std::string> actorRole(std::string_view user_id) {
  db::Querier* q = bound_db();
  if (!q) return std::unexpected(no_database());
  auto role = q->scalar_text("SELECT role FROM users WHERE id = ?", user_id);
  if (!role) return std::unexpected(role.error());
  if (!*role) return std::unexpected(not_found("user"));
  return std::move(**role);
}

// The owner test must precede the terminal test, or the owner would be refused on terminal groups
// too. The terminal refusal leaves needs_content false, because gaining a key would not lift it.
Result<Administers> administers(std::string_view actor_id, std::string_view role, const GroupAuthority& a) {
  if (role == "owner") return Administers{true, false};
  if (a.has_terminal) return Administers{false, false};
  // Merges both lists so that a key which is granted and also implied is looked up, and counted as
  // missing, only once.
  std::vector<std::string> walk;
  for (const auto& k : a.keys) add_once(walk, k);
  for (const auto& k : a.legacy_keys) add_once(walk, k);
  std::vector<std::string> missing;
  for (const auto& k : walk) {
    auto held = Has(actor_id, k);
    if (!held) return std::unexpected(held.error());
    if (!*held) missing.push_back(k);
  }
  if (missing.empty()) return Administers{true, false};
  // True when manage_content is the single missing key and comes from page visibility alone. An
  // actor holding manage_channels gets true for a group implying manage_channels and
  // manage_content, but false once manage_content is also among the group's grants.
  const bool content_only = missing.size() == 1 && missing[0] == kManageContent &&
                            std::find(a.keys.begin(), a.keys.end(), kManageContent) == a.keys.end();
  return Administers{false, content_only};
}

Result<std::map<std::string, GroupVerdict, std::less<>>> CanAdministerGroups(std::string_view actor_id,
                                                                             const std::vector<std::string>& ids) {
  std::map<std::string, GroupVerdict, std::less<>> out;
  // Returns before the role lookup, so an empty request succeeds even for an unknown actor.
  if (ids.empty()) return out;
  auto auths = GroupHeldAuthorities(ids);
  if (!auths) return std::unexpected(auths.error());
  auto role = actorRole(actor_id);
  if (!role) return std::unexpected(role.error());
  for (auto& [id, a] : *auths) {
    auto v = administers(actor_id, *role, a);
    if (!v) return std::unexpected(v.error());
    // The authority is moved out only here, after administers has read it.
    out.emplace(id, GroupVerdict{v->can, v->needs_content, std::move(a)});
  }
  return out;
}

// An unknown group has an empty authority and so lacks nothing for the actor to hold; an unknown
// actor is an error from actorRole.
Result<GroupVerdict> CanAdministerGroupVerdict(std::string_view actor_id, std::string_view group_id) {
  auto a = GroupHeldAuthority(group_id);
  if (!a) return std::unexpected(a.error());
  auto role = actorRole(actor_id);
  if (!role) return std::unexpected(role.error());
  auto v = administers(actor_id, *role, *a);
  if (!v) return std::unexpected(v.error());
  return GroupVerdict{v->can, v->needs_content, std::move(*a)};
}

}  // namespace qirova::perm
