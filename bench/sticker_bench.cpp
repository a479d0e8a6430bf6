// make bench-stickers: POST /api/stickers/resolve with 200 ids and GET /api/stickers/packs
// with 20 visible packs of 200 stickers each, p50/p99 over loopback HTTP; then the cost
// the sticker check adds to a send carrying 10 tokens (the check on the server's own
// database file, in process).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "testutil/live_server_fixture.h"
#include "packs/sticker_checks.h"

using namespace qirova;
using namespace qirova::testfix;
using Clock = std::chrono::steady_clock;

// Seeds a live server's database with 20 packs that one user can see, then times three paths:
// resolving 200 ids over HTTP, listing the packs over HTTP, and the in-process access check on a
// text with ten tokens. Each loop stops its clock before looking at the result, so validation
// costs nothing in the figures, and a wrong result ends the run with exit code 1. The samples are
// summarised at the end of each part, from a sorted copy.
static double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

static void report(const char* what, std::vector<double> lat) {
  std::sort(lat.begin(), lat.end());
  // The list must not be empty, since both indexes read an element. With 300 samples p50 is index
  // 150 and p99 index 297; with 2000 they are 1000 and 1980.
  std::printf("%-44s n=%zu p50 %.3f ms  p99 %.3f ms\n", what, lat.size(), lat[lat.size() / 2], lat[lat.size() * 99 / 100]);
}

int main() {
  LiveServer srv;
  srv.user("bench");
  // 10 public packs, 10 private packs granted to the user (half directly, half via a group).
  auto st = srv.db->transaction([&](db::Tx& tx) -> Status {
    (void)tx.exec("INSERT INTO user_groups (id, name, type, created_by) VALUES ('bg', 'G', 'custom', '')");
    (void)tx.exec("INSERT INTO user_group_members (group_id, user_id) VALUES ('bg', 'bench')");
    for (int p = 0; p < 20; ++p) {
      std::string pid = "bp" + std::to_string(p);
      const char* vis = p < 10 ? "public" : "private";
      if (auto r = tx.exec("INSERT INTO sticker_packs (id, name, visibility, position, is_active, created_at, updated_at) "
                           "VALUES (?, 'p', ?, ?, 1, '2026-01-01', '2026-01-01')",
                           pid, vis, p);
          !r)
        return fail(r.error());
      // Odd packs (11, 13 to 19) are granted to the user directly, even ones (10, 12 to 18)
      // through group bg, five each.
      if (p >= 10)
        (void)tx.exec(p % 2 ? "INSERT INTO sticker_pack_users (pack_id, user_id) VALUES (?, 'bench')"
                            : "INSERT INTO sticker_pack_user_groups (pack_id, user_group_id) VALUES (?, 'bg')",
                      pid);
      for (int s = 0; s < 200; ++s)
        if (auto r = tx.exec("INSERT INTO stickers (id, pack_id, name, file_url, position, is_active, created_at, updated_at) "
                             "VALUES (?, ?, 'n', '/uploads/x.png', ?, 1, '2026-01-01', '2026-01-01')",
                             pid + "s" + std::to_string(s), pid, s);
            !r)
          return fail(r.error());
    }
    return {};
  });
  if (!st) return std::fprintf(stderr, "fixture: %s\n", st.error().message.c_str()), 1;

  json::array ids;
  // Ten ids fall in each pack, and all exist because i stays below 200: i = 37 gives bp17s37.
  for (int i = 0; i < 200; ++i) ids.emplace_back("bp" + std::to_string(i % 20) + "s" + std::to_string(i));
  const json::value resolve_body = json::object{{"ids", ids}};
  std::vector<double> resolve, packs;
  for (int i = 0; i < 300; ++i) {
    auto t = Clock::now();
    auto r = srv.call("POST", "/api/stickers/resolve", "bench", resolve_body);
    resolve.push_back(ms_since(t));
    if (r.status != 200 || r.at("stickers").as_array().size() != 200) return std::fprintf(stderr, "resolve failed\n"), 1;
  }
  for (int i = 0; i < 200; ++i) {
    auto t = Clock::now();
    auto r = srv.call("GET", "/api/stickers/packs", "bench");
    packs.push_back(ms_since(t));
    // A lower bound is enough here: packs beyond the 20 seeded ones do not fail the run.
    if (r.status != 200 || r.at("packs").as_array().size() < 20) return std::fprintf(stderr, "packs failed\n"), 1;
  }
  report("POST /stickers/resolve (200 ids)", resolve);
  report("GET /stickers/packs (20 packs x 200)", packs);

  // The send-time check: 10 tokens over public and private packs.
  std::string text;
  // Only even packs are used: i = 0 to 4 hit public packs, i = 5 to 9 private ones reached through
  // the group, such as bp14s7 for i = 7.
  for (int i = 0; i < 10; ++i) text += "{sticker:bp" + std::to_string(i * 2) + "s" + std::to_string(i) + "} ";
  std::vector<double> check;
  for (int i = 0; i < 2000; ++i) {
    auto t = Clock::now();
    auto found = packs::ExtractStickerIDs(text);
    auto a = packs::CanUserAccessStickers(*srv.db, "bench", found);
    check.push_back(ms_since(t));
    if (!a.allowed || found.size() != 10) return std::fprintf(stderr, "check refused\n"), 1;
  }
  report("sticker check of a 10-token send", check);
  return 0;
}
