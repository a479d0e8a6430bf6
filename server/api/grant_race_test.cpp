// A grant created while its subject (a user group or a user) is deleted, from
// outside: two clients fire the two requests at the same moment against the real
// server, round after round. No grant may outlive its subject, and every grant
// whose creation was announced must be announced deleted afterwards.
//
// Rounds: QIROVA_RACE_ROUNDS (default 16; run 200 or more by hand).
#include <map>
#include <set>

#include "testutil/live_server_fixture.h"
#include "testutil/race.h"
#include "testutil/wait.h"

namespace qirova::testfix {
namespace {

// The two requests, released together.
std::pair<Reply, Reply> race(LiveServer& srv, const json::value& grant, const std::string& del_path) {
  Reply created, deleted;
  testutil::together([&] { created = srv.call("POST", "/api/permissions/grants", "own", grant); },
                     [&] { deleted = srv.call("DELETE", del_path, "own"); });
  return {std::move(created), std::move(deleted)};
}

TEST(GrantRace, AGrantNeverOutlivesItsSubject) {
  LiveServer srv;
  srv.user("own", "owner");
  auto watch = srv.connect("own");
  ASSERT_TRUE(watch);
  const int n = testutil::race_rounds(16);
  int leftovers = 0, won = 0;
  std::set<std::string> answered;  // grant ids answered 201
  for (int i = 0; i < n; ++i) {
    std::string subject, type, path;
    if (i % 2 == 0) {
      auto g = srv.call("POST", "/api/user-groups", "own", json::value{{"name", "race-" + std::to_string(i)}});
      ASSERT_EQ(g.status, 201) << g.raw;
      subject = std::string(g.at("group").at("id").as_string());
      type = "user_group";
      path = "/api/user-groups/" + subject;
    } else {
      subject = "racer-" + std::to_string(i);
      srv.user(subject);
      type = "user";
      path = "/api/users/" + subject;
    }
    auto [c, d] = race(srv, json::value{{"permission", "moderate_messages"}, {"subject_type", type}, {"subject_id", subject}},
                       path);
    ASSERT_EQ(d.status, 200) << d.raw;
    if (c.status == 201) {
      ++won;
      answered.insert(std::string(c.at("grant").at("id").as_string()));
    } else {
      ASSERT_EQ(c.status, 404) << c.raw;
      EXPECT_EQ(err_message(c), type == "user" ? "Subject user not found" : "Subject group not found");
    }
    leftovers += int(srv.count("SELECT COUNT(*) FROM permission_grants WHERE subject_id = ?", subject));
  }
  EXPECT_EQ(leftovers, 0) << "grants left behind by " << n << " rounds";

  // Every answered grant was announced created, then deleted; nothing else was announced.
  std::map<std::string, int> seen;  // id -> 1 created, 2 created then deleted, -1 out of order
  auto end = std::chrono::steady_clock::now() + 30s;
  size_t deleted = 0;
  while (deleted < answered.size() && std::chrono::steady_clock::now() < end) {
    auto f = LiveServer::until(*watch, "PERMISSION_GRANT_UPDATE", testutil::kPatience);
    if (!f) break;
    const auto& d = f->at("d").as_object();
    if (d.contains("grant")) {
      seen[std::string(d.at("grant").at("id").as_string())] = 1;
    } else {
      auto& s = seen[std::string(d.at("grant_id").as_string())];
      s = s == 1 ? 2 : -1;
      ++deleted;
    }
  }
  std::set<std::string> announced;
  for (const auto& [id, state] : seen) {
    EXPECT_EQ(state, 2) << "grant " << id << (state == 1 ? " announced, never announced deleted" : " deleted before created");
    announced.insert(id);
  }
  EXPECT_EQ(announced, answered);
  std::printf("[grant race] rounds %d, grants created before their subject went %d, leftovers %d\n", n, won, leftovers);
}

}  // namespace
}  // namespace qirova::testfix
