/*
 * Works out which server-wide permission keys a user holds, from role, direct grants and group
 * grants, and caches the result per user. Resolve and Has go through the cache on the handle set
 * by BindDatabase, while ResolveOn and HasOn read the querier they are given. Flush empties the
 * cache and raises an epoch, so that a resolution begun earlier cannot store its outdated result.
 * Code that changes grants, roles, bans or memberships has to call Flush, or cached answers stay
 * until they expire.
 */
#include "perm/perm.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

namespace qirova::perm {
namespace {

// The array size must match the rows: a larger number would leave entries with empty keys, a
// smaller one does not compile.
constexpr std::array<Permission, 12> kRegistry{{
    {kAdministrator, "general"},
    {kManageServer, "server"},
    {kManageSystem, "server"},
    {kManageSecurity, "server"},
    {kManageChannels, "channels"},
    {kManageRoles, "roles"},
    {kManageExpressions, "content"},
    {kManageContent, "content"},
    {kModerateMembers, "moderation"},
    {kModerateMessages, "moderation"},
    {kViewAuditLog, "moderation"},
    {kManageAI, "ai"},
}};

// SQLite limits the number of bound parameters in a statement, so group ids are sent in chunks of
// this size.
constexpr size_t kInChunk = 500;

using Clock = std::chrono::steady_clock;

// Sharing a const result lets a reader go on using it after the entry has been replaced or
// flushed.
struct CacheEntry {
  std::shared_ptr<const Resolved> resolved;
  Clock::time_point expires;
};

// Gives each callback an identity: std::function has no equality between two callbacks, so removal
// compares the shared pointers instead.
struct Hook {
  std::function<void()> fn;
};

// Lookups by string_view without building a key string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Permission cache: map, epoch and the handle it was filled for, under one lock.
struct Cache {
  std::shared_mutex mu;
  std::unordered_map<std::string, CacheEntry, TextHash, std::equal_to<>> entries;
  uint64_t epoch = 0;
  db::Db* filled_for = nullptr;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Flush hooks, under their own lock (never held together with the cache lock).
struct Hooks {
  std::shared_mutex mu;
  std::vector<std::shared_ptr<Hook>> list;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

std::atomic<db::Db*> g_db{nullptr};
// In milliseconds, so the starting lifetime of an entry is one minute.
std::atomic<int64_t> g_ttl_ms{60000};


// Entries filled for another handle count as misses. An expired entry stays in place, because the
// shared lock does not permit erasing; the next cache_put for that user overwrites it.
std::shared_ptr<const Resolved> cache_get(db::Db* current, std::string_view user_id) {
  auto& c = cache();
  std::shared_lock lk(c.mu);
  if (c.filled_for != current) return nullptr;
  auto it = c.entries.find(user_id);
  if (it == c.entries.end()) return nullptr;
  if (Clock::now() >= it->second.expires) return nullptr;
  return it->second.resolved;
}

void cache_put(db::Db* current, std::string_view user_id, uint64_t epoch_seen,
               std::shared_ptr<const Resolved> r) {
  auto& c = cache();
  std::unique_lock lk(c.mu);
  // If the resolver saw epoch 4 and a Flush has since made it 5, the result may predate the change
  // and is dropped.
  if (c.epoch != epoch_seen) return;  // a Flush happened while resolving
  if (c.filled_for != current) {
    c.entries.clear();
    c.filled_for = current;
  }
  // The lifetime is read at this point, so SetTimings affects only entries stored afterwards.
  c.entries[std::string(user_id)] =
      CacheEntry{std::move(r), Clock::now() + std::chrono::milliseconds(g_ttl_ms.load())};
}

Result<std::shared_ptr<const Resolved>> resolve_cached(std::string_view user_id) {
  // Loaded once, so the lookup, the query and the store use the same handle even if BindDatabase
  // runs in between.
  db::Db* current = g_db.load();
  if (auto hit = cache_get(current, user_id)) return hit;
  if (!current) return fail("permission database not bound");
  // Must be read before ResolveOn. Read afterwards, it would hide a Flush that happened during the
  // queries, and old grants would be cached under the new epoch.
  uint64_t epoch = currentEpoch();
  auto r = ResolveOn(*current, user_id);
  if (!r) return std::unexpected(r.error());
  r->epoch = epoch;
  auto shared = std::make_shared<const Resolved>(std::move(*r));
  cache_put(current, user_id, epoch, shared);
  return shared;
}

// The owner and holders of the administrator key pass for any key, including one that is not in
// the registry.
bool answers(const Resolved& r, std::string_view key) {
  if (r.is_owner) return true;
  if (r.keys.contains(kAdministrator)) return true;
  return r.keys.contains(key);
}

}  // namespace

std::span<const Permission> Registry() { return kRegistry; }

bool IsValidKey(std::string_view key) {
  static const std::unordered_set<std::string_view> keys = [] {
    std::unordered_set<std::string_view> s;
    for (const auto& p : kRegistry) s.insert(p.key);
    return s;
  }();
  return keys.contains(key);
}

const std::vector<VirtualGroup>& VirtualGroups() {
  static const std::vector<VirtualGroup> groups{
      {kSystemOwners, {"owner"}},
      {kSystemAdmins, {"owner", "admin"}},
  };
  return groups;
}

bool IsVirtualGroup(std::string_view group_id) {
  for (const auto& g : VirtualGroups())
    if (g.id == group_id) return true;
  return false;
}

// The role "owner" yields both virtual ids, "admin" only kSystemAdmins, and other roles none.
std::vector<std::string> VirtualGroupIDsForRole(std::string_view role) {
  std::vector<std::string> out;
  for (const auto& g : VirtualGroups())
    if (std::find(g.roles.begin(), g.roles.end(), role) != g.roles.end()) out.emplace_back(g.id);
  return out;
}

bool Resolved::Has(std::string_view key) const { return answers(*this, key); }

std::vector<std::string> Resolved::KeyList() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : keys)
    if (v) out.push_back(k);  // std::map keeps ascending byte order
  return out;
}

bool IsUnknownUser(const Error& e) { return e.code == kNotFoundCode; }

// Adds the virtual ids to the stored memberships, so grants made to a virtual group reach users
// through their role without membership rows.
Result<std::vector<std::string>> userGroupIDsWithRoleOn(db::Querier& q, std::string_view user_id,
                                                        std::string_view role) {
  std::vector<std::string> ids;
  auto st = q.query("SELECT group_id FROM user_group_members WHERE user_id = ?",
                    [&](const db::Row& r) { ids.push_back(r.text(0)); }, user_id);
  if (!st) return std::unexpected(st.error());
  for (auto& v : VirtualGroupIDsForRole(role)) ids.push_back(std::move(v));
  return ids;
}

Error not_found(std::string_view what) { return Error{std::string(kNotFoundCode), std::string(what) + " not found"}; }

// The optional tells a missing row, which becomes not_found, from a found one. A user counts as
// banned only when banned_at is neither NULL nor empty text.
Result<RoleAndBan> ReadRoleAndBan(db::Querier& q, std::string_view user_id) {
  std::optional<RoleAndBan> out;
  auto st = q.query("SELECT role, banned_at FROM users WHERE id = ? LIMIT 1",
                    [&](const db::Row& r) { out = RoleAndBan{r.text(0), !r.is_null(1) && !r.text_view(1).empty()}; },
                    user_id);
  if (!st) return std::unexpected(st.error());
  if (!out) return std::unexpected(not_found("user"));
  return *out;
}

Result<Resolved> ResolveOn(db::Querier& q, std::string_view user_id) {
  auto rb = ReadRoleAndBan(q, user_id);
  if (!rb) return std::unexpected(rb.error());
  const auto& [role, banned] = *rb;

  Resolved out;
  if (banned) return out;  // a banned owner holds nothing either
  // The owner's key map stays empty, so KeyList returns nothing for him; is_owner is what makes
  // answers say yes.
  if (role == "owner") {
    out.is_owner = true;
    return out;
  }
  auto groups = userGroupIDsWithRoleOn(q, user_id, role);
  if (!groups) return std::unexpected(groups.error());

  // Assigning into the map merges a key granted both directly and through groups into one entry.
  auto collect = [&](const db::Row& r) { out.keys[r.text(0)] = true; };
  static constexpr std::string_view kBase =
      "SELECT permission FROM permission_grants WHERE scope_type = 'server' AND COALESCE(scope_id, '') = '' AND ";
  auto st = q.query(std::string(kBase) + "subject_type = 'user' AND subject_id = ?", collect, user_id);
  if (!st) return std::unexpected(st.error());
  // 1,200 groups take three queries of 500, 500 and 200 ids; with no groups the loop is skipped,
  // which avoids an empty IN list.
  for (size_t i = 0; i < groups->size(); i += kInChunk) {
    size_t n = std::min(kInChunk, groups->size() - i);
    std::vector<db::Value> args;
    args.reserve(n);
    for (size_t j = 0; j < n; ++j) args.emplace_back((*groups)[i + j]);
    std::string sql = std::string(kBase) + "subject_type = 'user_group' AND subject_id IN (" + db::placeholders(n) + ")";
    st = q.query_v(sql, args, collect);
    if (!st) return std::unexpected(st.error());
  }
  return out;
}

Result<Resolved> Resolve(std::string_view user_id) {
  auto r = resolve_cached(user_id);
  if (!r) return std::unexpected(r.error());
  return Resolved(**r);  // the caller owns its copy of the key map
}

Result<bool> Has(std::string_view user_id, std::string_view key) {
  auto r = resolve_cached(user_id);
  if (!r) return std::unexpected(r.error());
  return answers(**r, key);
}

// Neither uses nor fills the cache, so each call reads the current rows through the given querier.
Result<bool> HasOn(db::Querier& q, std::string_view user_id, std::string_view key) {
  auto r = ResolveOn(q, user_id);
  if (!r) return std::unexpected(r.error());
  return answers(*r, key);
}

uint64_t currentEpoch() {
  auto& c = cache();
  std::shared_lock lk(c.mu);
  return c.epoch;
}

// Clears the entries and raises the epoch under one lock, so no store can slip in between. The
// hooks run afterwards, so one that resolves a user finds the cache already emptied.
void Flush() {
  {
    auto& c = cache();
    std::unique_lock lk(c.mu);
    c.entries = {};
    ++c.epoch;
  }
  std::vector<std::shared_ptr<Hook>> copy;
  {
    auto& h = hooks();
    std::shared_lock lk(h.mu);
    // Hooks are called from a copy with no lock held, so a hook may itself call OnFlush or a
    // remover without deadlock. One removed after the copy was taken can still run once more.
    copy = h.list;
  }
  for (const auto& hook : copy) hook->fn();
}

std::function<void()> OnFlush(std::function<void()> fn) {
  auto hook = std::make_shared<Hook>(Hook{std::move(fn)});
  {
    auto& h = hooks();
    std::unique_lock lk(h.mu);
    h.list.push_back(hook);
  }
  // The remover holds only a weak reference, so keeping it does not keep the callback alive, and
  // calling it a second time does nothing.
  std::weak_ptr<Hook> weak = hook;
  return [weak] {
    // Declared before the lock and so destroyed after it, which means the callback's captures are
    // not torn down while the list is locked.
    auto target = weak.lock();
    if (!target) return;
    auto& h = hooks();
    std::unique_lock lk(h.mu);
    auto it = std::find(h.list.begin(), h.list.end(), target);
    if (it != h.list.end()) h.list.erase(it);
  };
}

Result<std::vector<std::string>> GetGroupMemberIDs(std::string_view group_id) {
  db::Db* d = g_db.load();
  if (!d) return fail("permission database not bound");
  std::vector<std::string> ids;
  auto add = [&](const db::Row& r) { ids.push_back(r.text(0)); };
  // Virtual groups take their members from the role column and return before the membership table
  // is read. An id that matches neither source gives an empty list, not an error.
  for (const auto& g : VirtualGroups()) {
    if (g.id != group_id) continue;
    std::vector<db::Value> roles;
    for (auto role : g.roles) roles.emplace_back(std::string(role));
    auto st = d->query_v("SELECT id FROM users WHERE role IN (" + db::placeholders(roles.size()) + ")", roles, add);
    if (!st) return std::unexpected(st.error());
    return ids;
  }
  auto st = d->query("SELECT user_id FROM user_group_members WHERE group_id = ?", add, group_id);
  if (!st) return std::unexpected(st.error());
  return ids;
}

void SetTimings(const Timings& t) { g_ttl_ms.store(t.cache_ttl.count()); }

namespace {
std::atomic<uint64_t> g_bind_epoch{0};
}
// Stores a raw pointer without taking ownership. The cache is not cleared here: cache_get ignores
// entries filled for another handle, and the next cache_put discards them. The bind epoch rises
// even when the same handle is bound again.
void BindDatabase(db::Db* handle) {
  g_db.store(handle);
  g_bind_epoch.fetch_add(1);
}
uint64_t BindEpoch() { return g_bind_epoch.load(); }
db::Db* Database() { return g_db.load(); }

}  // namespace qirova::perm
