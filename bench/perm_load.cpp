// Grant-route load against the real binary (started by the test harness on port 0):
//  (b) GET /api/permissions/grants with 200 user groups and 1,000 grants;
//  (c) a grant to a user group of 1,000 members, all connected: request to the last
//      PERMISSIONS_UPDATE delivered.
//   perm_load [members=1000] [rounds=5]
#include <algorithm>
#include <boost/json.hpp>

#include "bench/load_common.h"

using namespace qirova;
using namespace qirova::bench;
namespace json = boost::json;

namespace {

// Fills the database with users, groups and grants, times the grants listing, then opens a gateway
// session per member and measures how long a new group grant takes to reach them. The listing is
// timed before the sessions are opened. Each round posts a grant, waits for the event on the
// sessions, then deletes the grant so that a later round can create it again.
void fixtures(LoadServer& s, int members) {
  auto now = time::format_rfc3339(time::now());
  (void)s.db->exec_script("BEGIN");
  s.user("own", "owner");
  for (int i = 0; i < members; ++i) {
    std::string id = "u" + std::to_string(i);
    s.user(id);
    (void)s.db->exec("INSERT INTO user_group_members (group_id, user_id, created_at) VALUES ('big', ?, ?)", id, now);
  }
  // Group 0 is "big", which holds all the members; grp1 to grp199 have none and carry the fixture
  // grants.
  for (int g = 0; g < 200; ++g) {
    std::string gid = g == 0 ? "big" : "grp" + std::to_string(g);
    (void)s.db->exec("INSERT INTO user_groups (id, name, type, created_by, created_at) VALUES (?, ?, 'custom', 'own', ?)",
                     gid, gid, now);
  }
  // The group repeats every 199 rows and the key every 8. As these share no factor, no key and
  // group pair recurs within 1,000 rows: grp1 gets manage_server at i = 0 and moderate_members at
  // i = 199.
  for (int i = 0; i < 1000; ++i) {
    // Keys other than administrator and the two used by the measured grants.
    static const char* keys[] = {"manage_server", "manage_system", "manage_security", "manage_channels",
                                 "manage_roles", "manage_expressions", "manage_content", "moderate_members"};
    (void)s.db->exec("INSERT INTO permission_grants (id, permission, subject_type, subject_id, scope_type, scope_id, "
                     "created_by, created_at) VALUES (?, ?, 'user_group', ?, 'server', '', 'own', ?)",
                     "fx" + std::to_string(i), keys[i % 8], "grp" + std::to_string(1 + i % 199), now);
  }
  (void)s.db->exec_script("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
  int members = argc > 1 ? std::atoi(argv[1]) : 1000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  LoadServer s;
  if (!s.start()) return 1;
  fixtures(s, members);

  std::vector<double> list_ms;
  for (int i = 0; i < 20; ++i) {
    auto t = Clock::now();
    auto r = s.call("own", "GET", "/api/permissions/grants");
    list_ms.push_back(ms_since(t));
    if (r.status != 200) return std::fprintf(stderr, "list: %d %s\n", r.status, r.body.c_str()), 1;
  }
  // Sorting puts the maximum last; the median of the 20 samples is read at index 10.
  std::sort(list_ms.begin(), list_ms.end());
  std::printf("GET /api/permissions/grants (200 groups, 1000 grants): median %.1f ms, max %.1f ms\n",
              list_ms[list_ms.size() / 2], list_ms.back());

  Sessions ses;
  std::vector<std::string> users;
  for (int i = 0; i < members; ++i) users.push_back("u" + std::to_string(i));
  if (!ses.connect(s.server->port(), users)) return 1;
  ses.drain(500ms);
  std::printf("%d sessions connected\n", members);

  // Rounds alternate between the two keys, so round 2 grants view_audit_log again after round 0
  // deleted its grant.
  static const char* round_keys[] = {"view_audit_log", "manage_ai"};
  for (int round = 0; round < rounds; ++round) {
    std::string key = round_keys[round % 2];
    std::string body = R"({"permission":")" + key + R"(","subject_type":"user_group","subject_id":"big"})";
    auto t0 = Clock::now();
    auto r = s.call("own", "POST", "/api/permissions/grants", body);
    double answer = ms_since(t0);
    if (r.status != 201) return std::fprintf(stderr, "grant: %d %s\n", r.status, r.body.c_str()), 1;
    // Timed from the same t0 as the answer, so the delivery figure includes the time the POST
    // itself took.
    auto [last, missing] = ses.wait_all("PERMISSIONS_UPDATE", t0, 30s);
    std::printf("round %d: grant answered %.1f ms, last PERMISSIONS_UPDATE %.1f ms (%d of %d missing)\n", round, answer,
                last, missing, members);
    // The id from the creation answer is what the DELETE route needs to remove this round's grant.
    auto id = std::string(json::parse(r.body).at("grant").at("id").as_string());
    (void)s.call("own", "DELETE", "/api/permissions/grants/" + id);
    // Gives frames still arriving after the delete time to pass, so they are not taken for the
    // next round's event.
    ses.drain(300ms);
  }
  return 0;
}
