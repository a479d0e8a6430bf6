/*
 * Pins down the permission engine, in most tests against a fresh SQLite database bound by Bound.
 * Helpers write users, grants and memberships straight to the tables, so a cached set changes only
 * through Flush, expiry or a rebind, and the cache tests use that gap to tell a cached answer from
 * a fresh one. The bound database, cache timings and flush hooks belong to the whole process, so
 * tests that change timings or register hooks put them back at their end.
 */
#include "perm/perm.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "perm/test_fixture.h"

using namespace qirova;
using perm::testing::Bound;

namespace {

// The id doubles as the username, and no ban is stored as NULL. ASSERT_TRUE returns only from this
// helper, so a failed insert marks the test failed but the calling test carries on.
void add_user(db::Db& d, const std::string& id, const std::string& role, bool banned = false) {
  ASSERT_TRUE(d.exec("INSERT INTO users (id, username, password_hash, role, banned_at) VALUES (?, ?, '', ?, ?)", id, id, role,
                     banned ? std::optional<std::string>("2026-01-01 00:00:00+00:00") : std::nullopt));
}
// The scope type is fixed and only scope_id varies, which is how g6 below lands outside the scope
// that resolution reads.
void grant(db::Db& d, const std::string& id, const std::string& key, const std::string& type,
           const std::string& subject, const std::string& scope_id = "") {
  ASSERT_TRUE(d.exec(
      "INSERT INTO permission_grants (id, permission, subject_type, subject_id, scope_type, scope_id, created_by) "
      "VALUES (?, ?, ?, ?, 'server', ?, 'tester')",
      id, key, type, subject, scope_id));
}
void join(db::Db& d, const std::string& group, const std::string& user) {
  ASSERT_TRUE(d.exec("INSERT INTO user_group_members (group_id, user_id) VALUES (?, ?)", group, user));
}

}  // namespace

TEST(Registry, TwelveKeysInOrderWithCategories) {
  std::vector<std::pair<std::string, std::string>> want{
      {"administrator", "general"},    {"manage_server", "server"},        {"manage_system", "server"},
      {"manage_security", "server"},   {"manage_channels", "channels"},    {"manage_roles", "roles"},
      {"manage_expressions", "content"}, {"manage_content", "content"},    {"moderate_members", "moderation"},
      {"moderate_messages", "moderation"}, {"view_audit_log", "moderation"}, {"manage_ai", "ai"}};
  auto reg = perm::Registry();
  ASSERT_EQ(reg.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reg[i].key, want[i].first);
    EXPECT_EQ(reg[i].category, want[i].second);
    EXPECT_TRUE(perm::IsValidKey(want[i].first));
  }
  EXPECT_FALSE(perm::IsValidKey("Administrator"));
  EXPECT_FALSE(perm::IsValidKey(""));
}

TEST(VirtualGroups, ExpandByRole) {
  EXPECT_EQ(perm::VirtualGroupIDsForRole("owner"), (std::vector<std::string>{"system_owners", "system_admins"}));
  EXPECT_EQ(perm::VirtualGroupIDsForRole("admin"), (std::vector<std::string>{"system_admins"}));
  EXPECT_TRUE(perm::VirtualGroupIDsForRole("member").empty());
  EXPECT_TRUE(perm::VirtualGroupIDsForRole("bot").empty());

  Bound d("vgroups");
  add_user(*d, "o", "owner");
  add_user(*d, "a", "admin");
  add_user(*d, "ab", "admin", true);
  add_user(*d, "m", "member");
  join(*d, "custom", "m");
  auto admins = perm::GetGroupMemberIDs("system_admins");
  ASSERT_TRUE(admins);
  std::sort(admins->begin(), admins->end());
  EXPECT_EQ(*admins, (std::vector<std::string>{"a", "ab", "o"}));  // banned ones included
  auto owners = perm::GetGroupMemberIDs("system_owners");
  ASSERT_TRUE(owners);
  EXPECT_EQ(*owners, (std::vector<std::string>{"o"}));
  auto custom = perm::GetGroupMemberIDs("custom");
  ASSERT_TRUE(custom);
  EXPECT_EQ(*custom, (std::vector<std::string>{"m"}));
}

// Each user is checked three ways: through the resolved set, the cached Has and the uncached
// HasOn, which must agree on every listed key.
TEST(Resolve, TableOfSubjects) {
  Bound d("resolve");
  add_user(*d, "owner", "owner");
  add_user(*d, "banned-owner", "owner", true);
  add_user(*d, "admin", "admin");
  add_user(*d, "banned-admin", "admin", true);
  add_user(*d, "direct", "member");
  add_user(*d, "grouped", "member");
  add_user(*d, "outsider", "member");
  add_user(*d, "scoped", "member");
  add_user(*d, "bot", "bot");
  grant(*d, "g1", "manage_roles", "user", "direct");
  grant(*d, "g2", "view_audit_log", "user", "direct");
  // mods reaches grouped through the membership added below, and g4 gives the same user the same
  // key directly, so the key list must show manage_channels once.
  grant(*d, "g3", "manage_channels", "user_group", "mods");
  grant(*d, "g4", "manage_channels", "user", "grouped");  // duplicates collapse
  // Tells the owner cases apart: owner passes through is_owner with an empty key list, while
  // banned-owner gets neither the flag nor this grant to the virtual group.
  grant(*d, "g5", "manage_ai", "user_group", "system_owners");
  grant(*d, "g6", "manage_server", "user", "scoped", "some-channel");  // other scopes are not read
  join(*d, "mods", "grouped");

  struct Case {
    std::string user;
    bool is_owner;
    std::vector<std::string> keys;
    std::vector<std::pair<std::string, bool>> has;
  };
  // The administrator key of admin comes from the grant the fixture seeds for system_admins;
  // holding it makes Has true even for a string that is no key, such as anything. A ban drops that
  // group, so banned-admin ends with no keys.
  std::vector<Case> cases{
      {"owner", true, {}, {{"manage_ai", true}, {"not-a-key", true}}},
      {"banned-owner", false, {}, {{"manage_ai", false}, {"administrator", false}}},
      {"admin", false, {"administrator"}, {{"manage_security", true}, {"anything", true}}},
      {"banned-admin", false, {}, {{"administrator", false}}},
      {"direct", false, {"manage_roles", "view_audit_log"}, {{"manage_roles", true}, {"manage_channels", false}}},
      {"grouped", false, {"manage_channels"}, {{"manage_channels", true}, {"manage_roles", false}}},
      {"outsider", false, {}, {{"manage_channels", false}}},
      {"scoped", false, {}, {{"manage_server", false}}},
      {"bot", false, {}, {{"administrator", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto r = perm::Resolve(c.user);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->is_owner, c.is_owner);
    EXPECT_EQ(r->KeyList(), c.keys);
    for (const auto& [key, want] : c.has) {
      auto h = perm::Has(c.user, key);
      ASSERT_TRUE(h);
      EXPECT_EQ(*h, want) << key;
      EXPECT_EQ(r->Has(key), want) << key;
      auto on = perm::HasOn(*d, c.user, key);
      ASSERT_TRUE(on);
      EXPECT_EQ(*on, want) << key;
    }
  }

  auto missing = perm::Has("nobody", "manage_ai");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(perm::IsUnknownUser(missing.error()));
  EXPECT_FALSE(perm::IsUnknownUser(Error::internal("disk I/O error")));
  auto missing_on = perm::HasOn(*d, "nobody", "manage_ai");
  ASSERT_FALSE(missing_on);
  EXPECT_TRUE(perm::IsUnknownUser(missing_on.error()));
}

TEST(Resolve, DatabaseErrorIsReturnedAndNotCached) {
  Bound d("dberr");
  add_user(*d, "u", "member");
  // Renaming the table makes the grants query fail while the user row stays readable, so the error
  // must not look like an unknown user.
  ASSERT_TRUE(d->exec_script("ALTER TABLE permission_grants RENAME TO pg_hidden"));
  auto r = perm::Has("u", "manage_ai");
  ASSERT_FALSE(r);
  EXPECT_FALSE(perm::IsUnknownUser(r.error()));
  ASSERT_TRUE(d->exec_script("ALTER TABLE pg_hidden RENAME TO permission_grants"));
  grant(*d, "g", "manage_ai", "user", "u");
  // No Flush comes before this call. Had the failed lookup left an empty set in the cache, the
  // answer here would be false.
  auto again = perm::Has("u", "manage_ai");
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

// Staleness is checked under a TTL no run can outlast, and expiry by waiting
// past a short one: a busy machine can only make a wait longer, never shorter.
TEST(Cache, StaleUntilFlush) {
  Bound d("cache");
  add_user(*d, "u", "member");
  perm::SetTimings({std::chrono::hours(1)});
  auto first = perm::Resolve("u");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->epoch, perm::currentEpoch());

  grant(*d, "g", "manage_ai", "user", "u");
  EXPECT_FALSE(*perm::Has("u", "manage_ai"));  // written without Flush: not seen yet
  perm::Flush();
  EXPECT_TRUE(*perm::Has("u", "manage_ai"));

  ASSERT_TRUE(d->exec("DELETE FROM permission_grants WHERE id = 'g'"));
  EXPECT_TRUE(*perm::Has("u", "manage_ai"));  // still the cached grant
  uint64_t before = perm::currentEpoch();
  perm::Flush();
  EXPECT_EQ(perm::currentEpoch(), before + 1);
  auto after = perm::Resolve("u");
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->Has("manage_ai"));
  EXPECT_EQ(after->epoch, before + 1);
  // Default timings bring back the 60-second lifetime for tests that run later in the same
  // process.
  perm::SetTimings({});
}

TEST(Cache, ExpiredEntryIsReadAgain) {
  Bound d("expiry");
  add_user(*d, "u", "member");
  perm::SetTimings({std::chrono::milliseconds(50)});
  ASSERT_TRUE(perm::Resolve("u"));
  grant(*d, "g", "manage_ai", "user", "u");
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_TRUE(*perm::Has("u", "manage_ai"));
  perm::SetTimings({});
}

// Both databases hold a user u, but only the first holds the grant, so a true after the rebind
// could come only from the old cache entry.
TEST(Cache, RebindingTheDatabaseMisses) {
  Bound a("rebind-a");
  add_user(*a, "u", "member");
  grant(*a, "g", "manage_ai", "user", "u");
  EXPECT_TRUE(*perm::Has("u", "manage_ai"));
  auto other = perm::testing::open_fixture("rebind-b");
  add_user(*other, "u", "member");
  perm::BindDatabase(other.get());
  EXPECT_FALSE(*perm::Has("u", "manage_ai"));
  // other is destroyed before a, so binding back first keeps the engine from pointing at a
  // destroyed database until the Bound destructor unbinds.
  perm::BindDatabase(a.d.get());
}

// A Flush that lands while a resolution is reading the database must keep that
// (possibly stale) result out of the cache. The users table is swapped for a
// view whose rows call back into a function that flushes mid-read.
namespace {
std::atomic<int> g_reads{0};
std::atomic<bool> g_flush_in_read{false};
// Runs for each users row the view tests, and its result 1 lets the row through. The table holds
// one user, so g_reads counts the resolutions that reached the database.
void side_effect(sqlite3_context* ctx, int, sqlite3_value**) {
  ++g_reads;
  // This Flush runs on the resolving thread, so a resolution that held one of the cache's locks
  // across its read could deadlock here.
  if (g_flush_in_read) perm::Flush();
  sqlite3_result_int(ctx, 1);
}
}  // namespace

TEST(Cache, FlushDuringResolutionLeavesResultUncached) {
  Bound d("race");
  ASSERT_EQ(sqlite3_create_function(d->raw(), "side_effect", 0, SQLITE_UTF8, nullptr, side_effect, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_TRUE(d->exec_script(
      "ALTER TABLE users RENAME TO users_t;"
      "CREATE VIEW users AS SELECT id, username, role, banned_at FROM users_t WHERE side_effect() = 1;"));
  // Inserted into users_t because SQLite refuses inserts into a view that has no trigger.
  ASSERT_TRUE(d->exec("INSERT INTO users_t (id, username, password_hash, role) VALUES ('u', 'u', '', 'member')"));

  g_reads = 0;
  g_flush_in_read = false;
  ASSERT_TRUE(perm::Has("u", "manage_ai"));
  ASSERT_TRUE(perm::Has("u", "manage_ai"));
  EXPECT_EQ(g_reads.load(), 1);  // second answer came from the cache

  perm::Flush();
  g_reads = 0;
  g_flush_in_read = true;
  uint64_t epoch = perm::currentEpoch();
  auto r = perm::Resolve("u");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->epoch, epoch);  // the caller still gets the set with its older epoch
  EXPECT_GT(perm::currentEpoch(), epoch);
  g_flush_in_read = false;
  ASSERT_TRUE(perm::Has("u", "manage_ai"));
  EXPECT_EQ(g_reads.load(), 2);  // nothing was cached, the database was read again
}

TEST(FlushHooks, OrderUnregisterAndReentry) {
  std::vector<std::string> calls;
  std::mutex mu;
  auto rec = [&](std::string name) {
    // name is copied because the parameter dies when rec returns; calls and mu are locals of the
    // test and outlive the hooks.
    return [&, name] {
      std::lock_guard lk(mu);
      calls.push_back(name);
    };
  };
  auto un_a = perm::OnFlush(rec("a"));
  auto un_b = perm::OnFlush(rec("b"));
  std::function<void()> un_late;
  bool registered = false;
  // A hook may call back into the engine: register another hook, resolve.
  auto un_c = perm::OnFlush([&] {
    rec("c")();
    (void)perm::currentEpoch();
    // Registers once only; without the check each Flush would add another late. Flush must not
    // hold the hook lock while hooks run, or this call would block.
    if (!registered) {
      registered = true;
      un_late = perm::OnFlush(rec("late"));
    }
  });
  perm::Flush();
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "c"}));  // "late" waits for the next Flush

  calls.clear();
  un_b();
  un_b();  // twice changes nothing
  perm::Flush();
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "c", "late"}));

  // The hooks refer to locals of this test, so leaving one registered would let a later test's
  // Flush touch destroyed objects.
  un_a();
  un_c();
  un_late();
  calls.clear();
  perm::Flush();
  EXPECT_TRUE(calls.empty());
}

// Four readers look up twenty users while the main thread grants and flushes, so sets resolved
// before a grant race with the Flush that follows it.
TEST(Cache, ConcurrentLookupsFlushesAndGrants) {
  Bound d("concurrent");
  for (int i = 0; i < 20; ++i) add_user(*d, "u" + std::to_string(i), "member");
  std::atomic<bool> stop{false};
  std::atomic<int> errors{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      for (int n = 0; n < 2000 && !stop; ++n) {
        auto r = perm::Has("u" + std::to_string((n + t) % 20), "manage_ai");
        if (!r) ++errors;
      }
    });
  for (int i = 0; i < 20; ++i) {
    grant(*d, "g" + std::to_string(i), "manage_ai", "user", "u" + std::to_string(i));
    // Flushing after the insert is what makes the grant visible; the other way round, a reader
    // could cache the old set after the Flush.
    perm::Flush();
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(errors.load(), 0);
  // Each user was granted the key, so a false here means a set read before the grant was stored
  // after its Flush.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(*perm::Has("u" + std::to_string(i), "manage_ai")) << i;
}
