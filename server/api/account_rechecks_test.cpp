// Account, user-group and badge writes racing the removal of what they name, from
// outside: the real binary, two clients started together each round, then the
// answers, the rows left (sqlite) and the events an owner's session got.
// QIROVA_RACE_ROUNDS sets the round count (default 20; a longer run by hand).
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "testutil/accounts.h"
#include "testutil/live_server_fixture.h"
#include "testutil/race.h"

namespace qirova::testfix {
namespace {

int rounds() { return testutil::race_rounds(20); }
using testutil::together;

using testutil::text_field;

// The rows a frame is about (updates and badge lists), and the row a delete event removes.
std::vector<std::string> aboutRows(const std::string& op, const json::object& d) {
  if (op == "USER_GROUP_UPDATE" && d.contains("group")) return {text_field(d.at("group").as_object(), "id")};
  if (op == "BADGE_UPDATE" && d.contains("badge")) return {text_field(d.at("badge").as_object(), "id")};
  if (op == "USER_UPDATE") return {text_field(d, "id")};
  if (op == "USER_GROUP_MEMBER_ADD") return {text_field(d, "group_id")};
  std::vector<std::string> out;
  if (op == "BADGE_USER_UPDATE" && d.contains("badge_ids"))
    for (const auto& id : d.at("badge_ids").as_array()) out.emplace_back(id.as_string());
  return out;
}
std::string deletedRow(const std::string& op, const json::object& d) {
  if (op == "USER_GROUP_DELETE") return text_field(d, "group_id");
  if (op == "BADGE_DELETE") return text_field(d, "badge_id");
  return {};
}

// An owner's session reading every broadcast: counts the events about each row and
// every one that came after that row's delete event.
struct Watcher {
  std::unique_ptr<testutil::WsClient> c;
  std::set<std::string> deleted{};
  std::map<std::string, int> about{};  // row -> events naming it
  std::vector<std::string> late{};     // "<op> <row>" after the row's delete

  void take(const json::object& f) {
    const std::string op = text_field(f, "op");
    const json::object& d = f.at("d").as_object();
    if (auto gone = deletedRow(op, d); !gone.empty()) deleted.insert(gone);
    for (const auto& row : aboutRows(op, d)) {
      ++about[row];
      if (deleted.contains(row)) late.push_back(op + " " + row);
    }
  }
  // Frames up to the delete event of `row` (it always comes: the delete answered success).
  void untilDeleted(const std::string& row) {
    auto end = std::chrono::steady_clock::now() + testutil::kPatience;
    for (int i = 0; i < 5000 && !deleted.contains(row); ++i) {
      auto f = LiveServer::next_frame(*c, end);
      ASSERT_TRUE(f) << "no delete event for " << row;
      take(*f);
    }
  }
  // Stragglers come right after the last round.
  void drain() {
    for (const auto& f : LiveServer::collect(*c, 300ms)) take(f);
  }
};

struct AccountRechecks : ::testing::Test {
  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("own", "owner");
    srv->user("adm", "admin");
    srv->user("mem");
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  static LiveServer* srv;

  Watcher watch() {
    Watcher w{srv->connect("own")};
    EXPECT_TRUE(w.c);
    return w;
  }
  static std::string created(const Reply& r, const char* key) {
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.status == 201 ? std::string(r.at(key).at("id").as_string()) : std::string();
  }
  static std::string group(const std::string& name) {
    return created(srv->call("POST", "/api/user-groups", "own", json::value{{"name", name}}), "group");
  }
  static std::string badge(const std::string& name) {
    return created(srv->call("POST", "/api/badges", "own", json::value{{"name", name}}), "badge");
  }
};
LiveServer* AccountRechecks::srv = nullptr;

// A rename racing the delete of its row: success only with the new name stored,
// else the row's not-found answer, with no audit row and no event.
struct RenameCase {
  const char* kind;
  std::string (*make)(const std::string& name);
  const char* path;  // "/api/user-groups/" or "/api/badges/"
  const char* key;   // the answer's member
  int deleted_status;
  const char* audit_action;
  const char* missing;
};

TEST_F(AccountRechecks, RenameRacingDeleteAnswersOnlyWhatItStored) {
  const RenameCase cases[] = {
      {"user group", &AccountRechecks::group, "/api/user-groups/", "group", 200, "update_user_group", "Group not found"},
      {"badge", &AccountRechecks::badge, "/api/badges/", "badge", 204, "update_badge", "Badge not found"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.kind);
    Watcher w = watch();
    ASSERT_TRUE(w.c);
    std::set<std::string> renamed, refused;
    for (int i = 0; i < rounds(); ++i) {
      const std::string id = k.make(std::string("old-") + std::to_string(i));
      ASSERT_FALSE(id.empty());
      const std::string name = "new-" + std::to_string(i);
      Reply patch, del;
      together([&] { patch = srv->call("PATCH", k.path + id, "own", json::value{{"name", name}}); },
               [&] { del = srv->call("DELETE", k.path + id, "own"); });
      ASSERT_EQ(del.status, k.deleted_status) << del.raw;
      if (patch.status == 200) {
        renamed.insert(id);
        EXPECT_EQ(patch.at(k.key).at("name").as_string(), name) << "round " << i << ": success with the old name";
      } else {
        refused.insert(id);
        EXPECT_EQ(patch.status, 404) << "round " << i << ": " << patch.raw;
        EXPECT_EQ(err_message(patch), k.missing);
      }
      EXPECT_EQ(srv->count(std::string("SELECT COUNT(*) FROM audit_logs WHERE action = '") + k.audit_action +
                               "' AND target_id = ?",
                           id),
                patch.status == 200 ? 1 : 0)
          << "round " << i;
      w.untilDeleted(id);
    }
    w.drain();
    EXPECT_TRUE(w.late.empty()) << w.late.size() << " events after the delete, first: " << w.late.front();
    for (const auto& id : refused) EXPECT_EQ(w.about[id], 0) << "an update announced for a rename not stored";
    for (const auto& id : renamed) EXPECT_EQ(w.about[id], 1) << "a stored rename not announced once";
    std::printf("[rename vs delete, %s] rounds %d, renamed first %zu, refused %zu\n", k.kind, rounds(), renamed.size(),
                refused.size());
  }
}

// Grants and member adds racing the delete of their badge or group: nothing is left
// naming the deleted row, and no event names a badge or group after its delete event.
TEST_F(AccountRechecks, InsertsRacingDeletesLeaveNothingBehind) {
  Watcher w = watch();
  ASSERT_TRUE(w.c);
  std::map<std::string, int> outcomes;
  const int n = rounds() * 2;
  for (int i = 0; i < n; ++i) {
    // 0: user grant vs badge delete, 1: group grant vs badge delete, 2: group grant vs
    // group delete, 3: member add vs group delete
    const int type = i % 4;
    const std::string b = badge("grant-" + std::to_string(i));
    std::string g;
    if (type == 3) g = group("joined-" + std::to_string(i));
    if (type == 1 || type == 2) {
      g = group("holders-" + std::to_string(i));
      auto m = srv->call("POST", "/api/user-groups/" + g + "/members", "own", json::value{{"user_id", "mem"}});
      ASSERT_EQ(m.status, 201) << m.raw;
    }
    Reply grant, del;
    const bool group_goes = type >= 2;
    const std::string del_path = group_goes ? "/api/user-groups/" + g : "/api/badges/" + b;
    together(
        [&] {
          const json::value mem{{"user_id", "mem"}};
          if (type == 0) grant = srv->call("POST", "/api/badges/" + b + "/grant", "own", mem);
          else if (type == 3) grant = srv->call("POST", "/api/user-groups/" + g + "/members", "own", mem);
          else grant = srv->call("POST", "/api/badges/" + b + "/grant-group", "own", json::value{{"group_id", g}});
        },
        [&] { del = srv->call("DELETE", del_path, "own"); });
    ASSERT_EQ(del.status, group_goes ? 200 : 204) << del.raw;
    EXPECT_TRUE(grant.status == 201 || grant.status == 404) << "round " << i << ": " << grant.raw;
    ++outcomes[std::to_string(type) + ":" + std::to_string(grant.status)];
    if (group_goes) {
      EXPECT_EQ(srv->count("SELECT COUNT(*) FROM badge_user_groups WHERE user_group_id = ?", g), 0) << "round " << i;
      EXPECT_EQ(srv->count("SELECT COUNT(*) FROM user_group_members WHERE group_id = ?", g), 0) << "round " << i;
      w.untilDeleted(g);
      continue;
    }
    EXPECT_EQ(srv->count("SELECT COUNT(*) FROM user_badges WHERE badge_id = ?", b), 0) << "round " << i;
    EXPECT_EQ(srv->count("SELECT COUNT(*) FROM badge_user_groups WHERE badge_id = ?", b), 0) << "round " << i;
    w.untilDeleted(b);
  }
  w.drain();
  EXPECT_TRUE(w.late.empty()) << w.late.size() << " events after the delete, first: " << w.late.front();
  std::printf("[grants and member adds vs deletes] rounds %d:", n);
  for (const auto& [k, n] : outcomes) std::printf(" %s=%d", k.c_str(), n);
  std::printf("\n");
}

// An owner's promotion racing an administrator's removal of the same member: one
// of them wins, never both; a removed account gets no USER_UPDATE.
TEST_F(AccountRechecks, PromotionAndRemovalNeverBothSucceed) {
  Watcher w = watch();
  ASSERT_TRUE(w.c);
  int promoted = 0, removed = 0;
  std::set<std::string> gone;
  const int n = rounds() * 4;  // a short window: more rounds than the others
  for (int i = 0; i < n; ++i) {
    const std::string t = "target-" + std::to_string(i);
    srv->user(t);
    Reply role, del;
    together([&] { role = srv->call("PATCH", "/api/users/" + t + "/role", "own", json::value{{"role", "admin"}}); },
             [&] { del = srv->call("DELETE", "/api/users/" + t, "adm"); });
    ASSERT_FALSE(role.status == 200 && del.status == 200) << "round " << i << ": an administrator removed an administrator";
    if (del.status == 200) {
      ++removed;
      gone.insert(t);
      EXPECT_EQ(role.status, 404) << role.raw;
      EXPECT_EQ(srv->count("SELECT COUNT(*) FROM users WHERE id = ?", t), 0);
    } else {
      ++promoted;
      EXPECT_EQ(role.status, 200) << role.raw;
      EXPECT_EQ(del.status, 403) << del.raw;
      EXPECT_EQ(err_message(del), "Only the owner can remove a non-member");
      EXPECT_EQ(srv->count("SELECT COUNT(*) FROM users WHERE id = ? AND role = 'admin'", t), 1);
    }
  }
  w.drain();
  for (const auto& t : gone) EXPECT_EQ(w.about[t], 0) << "USER_UPDATE for a removed account " << t;
  std::printf("[promotion vs removal] rounds %d, promoted %d, removed %d\n", n, promoted, removed);
}

// A member's own profile change, and an administrator's member add, racing the
// account's removal: a change not stored is not answered 200 nor announced, and no
// member row names the removed account.
TEST_F(AccountRechecks, WritesRacingAnAccountsRemoval) {
  Watcher w = watch();
  ASSERT_TRUE(w.c);
  const std::string g = group("racing-removal");
  ASSERT_FALSE(g.empty());
  std::map<std::string, int> outcomes;
  std::set<std::string> unstored;
  for (int i = 0; i < rounds(); ++i) {
    const std::string t = "leaving-" + std::to_string(i);
    srv->user(t);
    const bool profile = i % 2 == 0;
    Reply write, del;
    together(
        [&] {
          write = profile ? srv->call("PATCH", "/api/users/me", t, json::value{{"bio", "bio " + t}})
                          : srv->call("POST", "/api/user-groups/" + g + "/members", "own", json::value{{"user_id", t}});
        },
        [&] { del = srv->call("DELETE", "/api/users/" + t, "own"); });
    ASSERT_EQ(del.status, 200) << del.raw;
    ++outcomes[(profile ? "profile:" : "member:") + std::to_string(write.status)];
    if (profile && write.status != 200) unstored.insert(t);
    EXPECT_NE(write.status, 500) << write.raw;
    EXPECT_EQ(srv->count("SELECT COUNT(*) FROM user_group_members WHERE user_id = ?", t), 0) << "round " << i;
  }
  w.drain();
  for (const auto& t : unstored) EXPECT_EQ(w.about[t], 0) << "USER_UPDATE for a change not stored, " << t;
  std::printf("[writes vs removal] rounds %d:", rounds());
  for (const auto& [k, n] : outcomes) std::printf(" %s=%d", k.c_str(), n);
  std::printf("\n");
}

}  // namespace
}  // namespace qirova::testfix
