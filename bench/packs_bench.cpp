// make bench-packs: 5,000 personal sticker packs of 20 stickers each;
// GET /api/admin/personal-packs?sort=percent and GET /api/admin/stickers/storage,
// p50/p99 over loopback HTTP.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "testutil/live_server_fixture.h"

using namespace qirova;
using namespace qirova::testfix;
using Clock = std::chrono::steady_clock;

// Seeds a live test server's database in one transaction, then times 100 sequential HTTP calls to
// each of two admin GET routes as the owner account. The same clock helper measures the seeding
// and the calls, and the samples are sorted so that percentiles can be read by index. An answer
// other than 200 ends the run with exit code 1, so a printed result line stands for 100 successful
// answers.
static double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

int main() {
  LiveServer srv;
  srv.user("own", "owner");
  auto t0 = Clock::now();
  // A failed user insert returns its error from the lambda, and the check of st then ends the
  // program before anything is timed.
  auto st = srv.db->transaction([&](db::Tx& tx) -> Status {
    for (int u = 0; u < 5000; ++u) {
      std::string id = "pu" + std::to_string(u);
      if (auto r = tx.exec("INSERT INTO users (id, username, password_hash, nickname, role, status, created_at) "
                           "VALUES (?, ?, 'x', ?, 'member', 'offline', '2026-01-01T00:00:00Z')",
                           id, "user" + std::to_string(u), "Nick " + std::to_string(u));
          !r)
        return fail(r.error());
      (void)tx.exec("INSERT INTO sticker_packs (id, name, visibility, is_active, created_by, created_at, updated_at) "
                    "VALUES (?, 'My Stickers', 'personal', 1, ?, '2026-01-01', ?)",
                    id, id, "2026-01-" + std::to_string(10 + u % 20));
      // Sizes differ between packs and stay within 1,000 to 90,999: the last sticker of pack 4999
      // gets 1000 + (4999 * 37 + 19) % 90000 = 5,982.
      for (int s = 0; s < 20; ++s)
        (void)tx.exec("INSERT INTO stickers (id, pack_id, name, file_url, size_bytes, is_active, created_at, updated_at) "
                      "VALUES (?, ?, 'n', '/uploads/x.png', ?, 1, '2026-01-01', '2026-01-01')",
                      id + "-" + std::to_string(s), id, int64_t(1000 + (u * 37 + s) % 90000));
    }
    return {};
  });
  if (!st) return std::fprintf(stderr, "fixture: %s\n", st.error().message.c_str()), 1;
  std::printf("fixture: 5,000 packs, 100,000 stickers in %.1f s\n", ms_since(t0) / 1000);
  for (const char* path : {"/api/admin/personal-packs?sort=percent", "/api/admin/stickers/storage"}) {
    std::vector<double> lat;
    for (int i = 0; i < 100; ++i) {
      auto t = Clock::now();
      auto r = srv.call("GET", path, "own");
      lat.push_back(ms_since(t));
      if (r.status != 200) return std::fprintf(stderr, "%s: %d\n", path, r.status), 1;
    }
    std::sort(lat.begin(), lat.end());
    // With 100 samples p50 is element 50 and p99 is element 99, which is the slowest call.
    std::printf("%-44s n=%zu p50 %.1f ms  p99 %.1f ms\n", path, lat.size(), lat[lat.size() / 2], lat[lat.size() * 99 / 100]);
  }
  return 0;
}
