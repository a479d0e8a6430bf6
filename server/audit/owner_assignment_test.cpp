// The owner rule at start, through the real database init and the real audit writer.
#include <gtest/gtest.h>

#include <mutex>

#include "audit/audit.h"
#include "common/log.h"
#include "db/init.h"
#include "db/seed_test_fixture.h"

using namespace qirova;

namespace {
constexpr std::string_view kSecret = "a-test-signing-secret-that-is-long-enough-0123456789";

// Keeps log lines in memory. Both methods take the mutex, so a line may arrive from another thread
// while a test is searching.
struct Capture : log::Writer {
  std::mutex mu;
  std::vector<std::string> lines;
  void write(std::string_view line) override {
    std::lock_guard l(mu);
    lines.emplace_back(line);
  }
  bool has(std::string_view text) {
    std::lock_guard l(mu);
    for (const auto& s : lines)
      if (s.find(text) != std::string::npos) return true;
    return false;
  }
};

// Input for one users row. created_at decides which account a start without a named owner looks
// at, and banned switches banned_at between a fixed time and NULL.
struct Account {
  const char* id;
  const char* username;
  const char* nickname;
  const char* role;
  const char* created_at;
  bool banned = false;
};

// A database whose schema and seeds exist, holding these accounts.
std::string database_with(const std::vector<Account>& accounts) {
  auto path = db::testing::fresh_db_path("owner");
  // This first init has no owner name and an empty users table, so it assigns no role. The
  // accounts are inserted afterwards and meet the owner rule at the next start.
  auto d = db::init(path, "", kSecret, "", false, audit::write_audit_log_tx);
  EXPECT_TRUE(d);
  for (const auto& a : accounts) {
    EXPECT_TRUE((*d)->exec(
        "INSERT INTO users (id, username, password_hash, nickname, role, created_at, banned_at) "
        "VALUES (?, ?, 'x', ?, ?, ?, ?)",
        a.id, a.username, a.nickname, a.role, a.created_at,
        a.banned ? std::optional<std::string>("2026-01-01 00:00:00+00:00") : std::nullopt));
  }
  // The database handle is released on return; callers get just the path and open the file again.
  return path;
}

// What one start produced: db is set on success, status holds the error on failure, and log holds
// the lines written while init ran.
struct Outcome {
  Status status;
  std::unique_ptr<db::Db> db;
  std::shared_ptr<Capture> log = std::make_shared<Capture>();
};

// Swaps the log writer just for the call to db::init and puts the former one back before looking
// at the result, so later lines do not land in this capture.
Outcome start(const std::string& path, std::string_view owner, const db::AuditTxWriter& writer) {
  Outcome o;
  auto before = log::writer();
  log::set_writer(o.log);
  auto d = db::init(path, owner, kSecret, "", false, writer);
  log::set_writer(before);
  if (d) o.db = std::move(*d);
  else o.status = std::unexpected(d.error());
  return o;
}

// The form for tests that do not replace the audit writer; an empty owner is the case without
// OWNER_USERNAME.
Outcome start(const std::string& path, std::string_view owner = "") {
  return start(path, owner, audit::write_audit_log_tx);
}

// Opens the file separately from the Db held by an Outcome, so it sees what was committed. Sorted
// by username, as in "alice=admin,zed=owner"; an empty table gives an empty string.
std::string roles(const std::string& path) {
  auto d = db::Db::open(path);
  std::string out;
  (void)(*d)->query("SELECT username, role FROM users ORDER BY username", [&](const db::Row& r) {
    if (!out.empty()) out += ",";
    out += r.text(0) + "=" + r.text(1);
  });
  return out;
}

// Joins the six columns with bars. These rows have an empty ip, which is why the expected texts
// end in a bar.
std::vector<std::string> audit_rows(db::Db& d) {
  std::vector<std::string> out;
  (void)d.query("SELECT actor_id, action, target_type, target_id, details, ip FROM audit_logs ORDER BY id",
                [&](const db::Row& r) {
                  out.push_back(r.text(0) + "|" + r.text(1) + "|" + r.text(2) + "|" + r.text(3) + "|" + r.text(4) +
                                "|" + r.text(5));
                });
  return out;
}

// Naming carol promotes a member and naming dave promotes an admin, with two owners to demote
// either way.
const std::vector<Account> kTwoOwners = {
    {"id-a", "alice", "Alice", "owner", "2026-01-01 10:00:00+00:00"},
    {"id-b", "bob", "Bob", "owner", "2026-01-02 10:00:00+00:00"},
    {"id-c", "carol", "Carol", "member", "2026-01-03 10:00:00+00:00"},
    {"id-d", "dave", "Dave", "admin", "2026-01-04 10:00:00+00:00"},
};
}  // namespace

// Names compare exactly: "Alice" and "alice " do not match "alice". The last case shows that a
// quote and a newline in the name appear escaped in the message.
TEST(OwnerAssignment, UnknownOwnerUsernameRefusesTheStart) {
  auto path = database_with({{"id-a", "alice", "Alice", "owner", "2026-01-01 10:00:00+00:00"}});
  struct Case {
    std::string_view name, message;
  } cases[] = {
      {"ghost", R"(OWNER_USERNAME is set to "ghost" but no user with that username exists)"},
      {"alice ", R"(OWNER_USERNAME is set to "alice " but no user with that username exists)"},
      {"Alice", R"(OWNER_USERNAME is set to "Alice" but no user with that username exists)"},
      {"a\"b\n", R"(OWNER_USERNAME is set to "a\"b\n" but no user with that username exists)"},
  };
  for (const auto& c : cases) {
    auto o = start(path, c.name);
    ASSERT_FALSE(o.status) << c.name;
    EXPECT_EQ(o.status.error().message, c.message);
  }
  // The earlier steps of the start took effect; the roles did not change.
  auto d = db::Db::open(path);
  EXPECT_EQ(**(*d)->scalar_int("SELECT COUNT(*) FROM badges"), 3);
  EXPECT_EQ(roles(path), "alice=owner");
}

TEST(OwnerAssignment, NamedAccountBecomesTheOnlyOwner) {
  for (const char* named : {"carol", "dave"}) {  // a member, then an administrator
    auto path = database_with(kTwoOwners);
    auto o = start(path, named);
    ASSERT_TRUE(o.status) << o.status.error().message;
    // For carol this gives alice=admin,bob=admin,carol=owner,dave=admin. For dave it gives
    // carol=member and dave=owner, so an account that is neither named nor an owner keeps its
    // role.
    std::string want = std::string("alice=admin,bob=admin,carol=") + (named == std::string("carol") ? "owner" : "member") +
                       ",dave=" + (named == std::string("dave") ? "owner" : "admin");
    EXPECT_EQ(roles(path), want);
    std::string details = std::string("owner -> admin (boot, OWNER_USERNAME=") + named + "; demoted: ";
    // One row per demoted owner, with that owner's id as target and username at the end of the
    // details. The promotion gets no row of its own.
    EXPECT_EQ(audit_rows(*o.db), (std::vector<std::string>{
                                     "boot|change_role|user|id-a|" + details + "alice)|",
                                     "boot|change_role|user|id-b|" + details + "bob)|",
                                 }));
    std::string nickname = named == std::string("carol") ? "Carol" : "Dave";
    // Accepts the quotes around the nickname with or without a backslash, so the check does not
    // depend on how the log line escapes them.
    EXPECT_TRUE(o.log->has("Owner set to \\\"" + nickname + "\\\" (username: " + named + ") via OWNER_USERNAME") ||
                o.log->has("Owner set to \"" + nickname + "\" (username: " + named + ") via OWNER_USERNAME"));
    EXPECT_TRUE(o.log->has(
        "Demoted 2 other owner(s) to admin via OWNER_USERNAME; each is recorded in the audit log as change_role"));
    // Gives up this handle before the second start opens the same file.
    o.db.reset();

    // Set on every start: later starts write nothing.
    auto again = start(path, named);
    ASSERT_TRUE(again.status);
    EXPECT_EQ(roles(path), want);
    EXPECT_EQ(audit_rows(*again.db).size(), 2u);
    EXPECT_FALSE(again.log->has("Owner set to"));
    EXPECT_FALSE(again.log->has("Demoted"));
  }
}

// Naming the account that is already the sole owner writes nothing. Moving ownership to zed then
// writes one row, for alice's demotion.
TEST(OwnerAssignment, SoleOwnerNamedAndBannedAccountsNamed) {
  auto path = database_with({
      {"id-a", "alice", "Alice", "owner", "2026-01-01 10:00:00+00:00"},
      {"id-z", "zed", "Zed", "bot", "2026-01-02 10:00:00+00:00", true},
  });
  auto o = start(path, "alice");
  ASSERT_TRUE(o.status);
  EXPECT_TRUE(audit_rows(*o.db).empty());
  EXPECT_FALSE(o.log->has("Owner set to"));
  o.db.reset();

  auto moved = start(path, "zed");  // a banned bot account: still made the owner
  ASSERT_TRUE(moved.status);
  EXPECT_EQ(roles(path), "alice=admin,zed=owner");
  EXPECT_EQ(audit_rows(*moved.db).size(), 1u);
}

TEST(OwnerAssignment, FailedAuditWriteRollsBackEveryChange) {
  auto path = database_with(kTwoOwners);
  // Has the audit writer's signature but fails on every call, so the error arises inside the owner
  // change itself.
  auto failing = [](db::Tx&, std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
                    std::string_view) -> Status { return fail("disk full"); };
  auto o = start(path, "carol", failing);
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().message, R"(apply OWNER_USERNAME "carol": disk full)");
  // Equal to the starting roles: the demotions and the promotion are undone together with the
  // audit write that failed.
  EXPECT_EQ(roles(path), "alice=owner,bob=owner,carol=member,dave=admin");

  auto none = start(path, "carol", nullptr);  // no writer at all: refused, not unrecorded
  ASSERT_FALSE(none.status);
  EXPECT_EQ(roles(path), "alice=owner,bob=owner,carol=member,dave=admin");
}

// Without a name a start changes roles only when there is no owner, and then promotes the account
// with the earliest created_at, ties going to the lower id, provided it is a member. Several cases
// insert bob before alice, so insertion order cannot pass for that rule.
TEST(OwnerAssignment, WithoutOwnerUsername) {
  struct Case {
    const char* name;
    std::vector<Account> accounts;
    std::string roles_after;
    // Empty means the log is not checked for this case, not that it has to be silent.
    std::string log_text;
  } cases[] = {
      {"empty table", {}, "", ""},
      {"two owners warn",
       {{"id-b", "bob", "Bob", "owner", "2026-01-02 10:00:00+00:00"},
        {"id-a", "alice", "Alice", "owner", "2026-01-01 10:00:00+00:00"}},
       "alice=owner,bob=owner",
       "Server has 2 owners (alice, bob) but is meant to have one; nothing was changed. Set OWNER_USERNAME to the "
       "account that should stay owner and restart to demote the others"},
      {"one owner", {{"id-a", "alice", "Alice", "owner", "2026-01-01 10:00:00+00:00"}}, "alice=owner", ""},
      {"earliest banned member promoted",
       {{"id-b", "bob", "Bob", "member", "2026-01-02 10:00:00+00:00"},
        {"id-a", "alice", "Alice", "member", "2026-01-01 10:00:00+00:00", true}},
       "alice=owner,bob=member", "No owner found; promoted the earliest account"},
      {"tie broken by id",
       {{"id-b", "bob", "Bob", "member", "2026-01-01 10:00:00+00:00"},
        {"id-a", "alice", "Alice", "member", "2026-01-01 10:00:00+00:00"}},
       "alice=owner,bob=member", "(username: alice) to owner"},
      {"earliest admin not promoted",
       {{"id-a", "alice", "Alice", "admin", "2026-01-01 10:00:00+00:00"},
        {"id-b", "bob", "Bob", "member", "2026-01-02 10:00:00+00:00"}},
       "alice=admin,bob=member",
       "No owner found, and the earliest account (username: alice) is admin, not a member — not promoted; set "
       "OWNER_USERNAME to name an owner"},
      {"earliest bot not promoted",
       {{"id-a", "assistant", "AI", "bot", "2026-01-01 10:00:00+00:00"}}, "assistant=bot",
       "(username: assistant) is bot, not a member"},
  };
  for (const auto& c : cases) {
    auto path = database_with(c.accounts);
    auto o = start(path);
    ASSERT_TRUE(o.status) << c.name;
    EXPECT_EQ(roles(path), c.roles_after) << c.name;
    if (!c.log_text.empty()) { EXPECT_TRUE(o.log->has(c.log_text)) << c.name; }
    // This covers the promotion cases too: making the earliest member the owner leaves no audit
    // row.
    EXPECT_TRUE(audit_rows(*o.db).empty()) << c.name;
  }
}
