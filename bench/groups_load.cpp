// User-group load against the real binary:
//  READY for a user in 50 user groups bound to 250 of 500 private channels;
//  adding a member to a user group bound to 100 private channels with 1,000 sessions connected.
//   groups_load [sessions=1000] [rounds=5]
#include <boost/json.hpp>

#include "bench/load_common.h"

using namespace qirova;
using namespace qirova::bench;
namespace json = boost::json;

// Seeds the server's database directly with users, channels and bindings, then times three things
// against the running server. First a reader connects five times up to READY; then all session
// users connect and stay connected while members are added to one user group and, after that,
// another user group is bound to private channel groups. The two later phases run once per round
// and go through the HTTP API as "own". A failed start, connect or API call ends the run with 1,
// while missing events are only reported.
int main(int argc, char** argv) {
  int sessions = argc > 1 ? std::atoi(argv[1]) : 1000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  LoadServer s;
  if (!s.start()) return 1;
  auto now = time::format_rfc3339(time::now());
  std::vector<std::string> users;
  (void)s.db->exec_script("BEGIN");
  s.user("own", "owner");
  s.user("reader");
  // The comma keeps both steps in the loop body: the id is stored first, then the user is created
  // from it.
  for (int i = 0; i < sessions; ++i) users.push_back("u" + std::to_string(i)), s.user(users.back());
  for (int i = 0; i < 500; ++i)
    (void)s.db->exec("INSERT INTO channels (id, name, type, position, group_id, is_private, created_by, created_at) "
                     "VALUES (?, ?, 'text', ?, '', 1, 'own', ?)",
                     "ch" + std::to_string(i), "ch" + std::to_string(i), i, now);
  for (int g = 0; g < 50; ++g) {
    std::string gid = "ug" + std::to_string(g);
    (void)s.db->exec("INSERT INTO user_groups (id, name, type, created_by, created_at) VALUES (?, ?, 'custom', 'own', ?)",
                     gid, gid, now);
    (void)s.db->exec("INSERT INTO user_group_members (group_id, user_id, created_at) VALUES (?, 'reader', ?)", gid, now);
    // Group g takes channels g*5 to g*5+4, so ug0 gets ch0 to ch4 and ug49 gets ch245 to ch249. No
    // channel repeats, which is what makes the reader's total 250.
    for (int k = 0; k < 5; ++k)
      (void)s.db->exec("INSERT INTO channel_user_groups (channel_id, user_group_id, created_at) VALUES (?, ?, ?)",
                       "ch" + std::to_string(g * 5 + k), gid, now);
  }
  (void)s.db->exec("INSERT INTO user_groups (id, name, type, created_by, created_at) VALUES ('wide', 'wide', 'custom', 'own', ?)",
                   now);
  // Covers ch300 to ch399, clear of the reader's ch0 to ch249.
  for (int k = 0; k < 100; ++k)
    (void)s.db->exec("INSERT INTO channel_user_groups (channel_id, user_group_id, created_at) VALUES (?, 'wide', ?)",
                     "ch" + std::to_string(300 + k), now);
  // A user group of every session user, and a private channel group holding 100 channels.
  (void)s.db->exec("INSERT INTO user_groups (id, name, type, created_by, created_at) VALUES ('big', 'big', 'custom', 'own', ?)",
                   now);
  // The size of "big" follows the sessions argument; the reader and "own" are not in it.
  for (const auto& u : users)
    (void)s.db->exec("INSERT INTO user_group_members (group_id, user_id, created_at) VALUES ('big', ?, ?)", u, now);
  // One channel group per round, because each round of the bind phase needs one that "big" is not
  // yet bound to. The channels inside are not private themselves; the private flag is on their
  // group.
  for (int r = 0; r < rounds; ++r) {
    std::string cg = "cg" + std::to_string(r);
    (void)s.db->exec("INSERT INTO channel_groups (id, name, position, is_private, created_by, created_at) "
                     "VALUES (?, ?, ?, 1, 'own', ?)",
                     cg, cg, r, now);
    for (int k = 0; k < 100; ++k)
      (void)s.db->exec("INSERT INTO channels (id, name, type, position, group_id, is_private, created_by, created_at) "
                       "VALUES (?, ?, 'text', ?, ?, 0, 'own', ?)",
                       cg + "-" + std::to_string(k), cg + "-" + std::to_string(k), k, cg, now);
  }
  (void)s.db->exec_script("COMMIT");

  // READY for the reader: connect to READY, several times.
  for (int i = 0; i < 5; ++i) {
    // The clock starts before connecting, so the figure includes connection setup.
    auto t0 = Clock::now();
    Sessions one;
    if (!one.connect(s.server->port(), {"reader"})) return 1;
    auto [ready, missing] = one.wait_all("READY", t0, 10s);
    std::printf("READY (50 groups, 250 of 500 channels bound): %.1f ms from connect%s\n", ready,
                missing ? " (missing)" : "");
  }

  Sessions ses;
  if (!ses.connect(s.server->port(), users)) return 1;
  ses.drain(500ms);
  std::printf("%d sessions connected\n", sessions);
  for (int round = 0; round < rounds; ++round) {
    // Each round adds a different user, so rounds must not exceed sessions.
    std::string who = users[size_t(round)];
    auto t0 = Clock::now();
    auto r = s.call("own", "POST", "/api/user-groups/wide/members", json::serialize(json::object{{"user_id", who}}));
    // Taken before the status check and printing, so it covers only the request.
    double answer = ms_since(t0);
    if (r.status != 201) return std::fprintf(stderr, "add: %d %s\n", r.status, r.body.c_str()), 1;
    std::printf("add member (group bound to 100 private channels): answered %.1f ms\n", answer);
    ses.drain(300ms);
  }
  for (int round = 0; round < rounds; ++round) {
    std::string cg = "cg" + std::to_string(round);
    auto t0 = Clock::now();
    auto r = s.call("own", "POST", "/api/channel-groups/" + cg + "/user-groups", R"({"user_group_id":"big"})");
    double answer = ms_since(t0);
    if (r.status != 201) return std::fprintf(stderr, "bind: %d %s\n", r.status, r.body.c_str()), 1;
    // Shares t0 with the answer time, so both figures count from the start of the request. The 100
    // matches the channels seeded in each group.
    auto [last, missing] = ses.wait_all("CHANNEL_CREATE", t0, 30s, 100);
    std::printf("bind 1,000-member group to a private group of 100 channels: answered %.1f ms, last CHANNEL_CREATE "
                "%.1f ms (%d short)\n",
                answer, last, missing);
    ses.drain(300ms);
  }
  return 0;
}
