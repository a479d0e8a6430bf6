// Reorder load against the real binary: PUT /api/channels/reorder of N channels with
// N connected sessions that share one view (answer time, last CHANNEL_UPDATE), and a
// group list push of 200 groups to every session (a group reorder).
//   reorder_load [channels=1000] [sessions=1000] [rounds=5]
#include <boost/json.hpp>

#include "bench/load_common.h"

using namespace qirova;
using namespace qirova::bench;
namespace json = boost::json;

// Runs both loads one after the other on one server, with the same sessions connected throughout.
// Channels and groups are inserted in one transaction, committed before any session connects. A
// server that does not start, sessions that do not connect or an answer other than 200 end the run
// with exit code 1.
int main(int argc, char** argv) {
  int channels = argc > 1 ? std::atoi(argv[1]) : 1000;
  int sessions = argc > 2 ? std::atoi(argv[2]) : 1000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  LoadServer s;
  if (!s.start()) return 1;
  auto now = time::format_rfc3339(time::now());
  std::vector<std::string> users, chans, groups;
  (void)s.db->exec_script("BEGIN");
  // "own" sends both kinds of reorder request but is not in `users`, so it has no session in `ses`
  // and does not count among the missing.
  s.user("own", "owner");
  for (int i = 0; i < sessions; ++i) users.push_back("u" + std::to_string(i)), s.user(users.back());
  for (int i = 0; i < channels; ++i) {
    chans.push_back("ch" + std::to_string(i));
    (void)s.db->exec("INSERT INTO channels (id, name, type, position, group_id, is_private, created_by, created_at) "
                     "VALUES (?, ?, 'text', ?, '', 0, 'own', ?)",
                     chans.back(), chans.back(), i, now);
  }
  // Every tenth group (g0, g10, up to g190) is private: 20 of the 200.
  for (int i = 0; i < 200; ++i) {
    groups.push_back("g" + std::to_string(i));
    (void)s.db->exec("INSERT INTO channel_groups (id, name, position, is_private, created_by, created_at) "
                     "VALUES (?, ?, ?, ?, 'own', ?)",
                     groups.back(), groups.back(), i, i % 10 == 0 ? 1 : 0, now);
  }
  (void)s.db->exec_script("COMMIT");

  Sessions ses;
  if (!ses.connect(s.server->port(), users)) return 1;
  ses.drain(500ms);
  std::printf("%d sessions connected, %d channels, %zu groups\n", sessions, channels, groups.size());

  for (int round = 0; round < rounds; ++round) {
    // Moving the first 7 to the end gives a new order: with 1000 channels, round 0 sends ch7 first
    // and ch0 to ch6 last, and round 1 starts at ch14.
    std::rotate(chans.begin(), chans.begin() + 7, chans.end());
    json::array ids;
    for (auto& c : chans) ids.emplace_back(c);
    // The clock starts before the ids are serialized, so the answer time includes making the JSON
    // text. wait_all gets the same t0.
    auto t0 = Clock::now();
    auto r = s.call("own", "PUT", "/api/channels/reorder", json::serialize(json::object{{"channel_ids", ids}}));
    double answer = ms_since(t0);
    if (r.status != 200) return std::fprintf(stderr, "reorder: %d %s\n", r.status, r.body.substr(0, 200).c_str()), 1;
    auto [last, missing] = ses.wait_all("CHANNEL_UPDATE", t0, 30s);
    std::printf("channel reorder %d: answered %.1f ms, last CHANNEL_UPDATE %.1f ms (%d of %d missing)\n", round,
                answer, last, missing, sessions);
    ses.drain(300ms);
  }
  for (int round = 0; round < rounds; ++round) {
    // With 3 moved, round 0 sends g3 first and g0 to g2 last; the list still holds all 200 ids,
    // private groups included.
    std::rotate(groups.begin(), groups.begin() + 3, groups.end());
    json::array ids;
    for (auto& g : groups) ids.emplace_back(g);
    auto t0 = Clock::now();
    auto r = s.call("own", "PUT", "/api/channel-groups/reorder", json::serialize(json::object{{"group_ids", ids}}));
    double answer = ms_since(t0);
    if (r.status != 200) return std::fprintf(stderr, "group reorder: %d %s\n", r.status, r.body.substr(0, 200).c_str()), 1;
    auto [last, missing] = ses.wait_all("CHANNEL_GROUP_UPDATE", t0, 30s);
    std::printf("group list push %d (200 groups): answered %.1f ms, last CHANNEL_GROUP_UPDATE %.1f ms (%d missing)\n",
                round, answer, last, missing);
    ses.drain(300ms);
  }
  return 0;
}
