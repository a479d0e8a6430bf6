// make bench-audit: the audit list over 1,000,000 rows (written straight into the
// database of a stopped server): unfiltered, with action= (one action holding half
// the rows) and with hide_system=1; 200 requests each over loopback HTTP, and each
// query's plan.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/timeutil.h"
#include "db/record.h"
#include "db/sqlite.h"
#include "testutil/accounts.h"
#include "testutil/test_server.h"
#include "load_common.h"

using namespace qirova;
using bench::Clock;
using bench::ms_since;
using namespace std::chrono_literals;

// Fills audit_logs inside one transaction call. The first insert that fails returns its error from
// the lambda, which ends the loop and reaches main as the fixture error.
static Status writeRows(db::Db& db, int rows) {
  const auto now = time::now();
  const char* others[] = {"ban_user", "create_channel", "delete_message", "grant_badge", "upload_sticker",
                          "retention_trim_messages", "create_invite_code", "ip_ban"};
  return db.transaction([&](db::Tx& tx) -> Status {
    for (int i = 0; i < rows; ++i) {
      // Half the rows are one action; one in ten is the "system" actor; spread over 100 days.
      std::string action = i % 2 ? "update_setting" : others[(i / 2) % 8];
      // Multiples of ten are even, so no update_setting row belongs to "system", while one
      // ban_user row in five does (i = 0, 80, 160).
      std::string actor = i % 10 == 0 ? "system" : "u" + std::to_string(i % 500);
      // Rows are 8,640 ms apart, oldest first: 1,000,000 of them reach back 8,640,000,000 ms,
      // which is 100 days and needs the 64-bit product.
      auto when = now - std::chrono::milliseconds(int64_t(rows - i) * 8640);
      if (auto e = tx.exec("INSERT INTO audit_logs (actor_id, action, target_type, target_id, details, ip, created_at) "
                           "VALUES (?, ?, 'user', ?, 'reason: bench', '10.0.0.1', ?)",
                           actor, action, "t" + std::to_string(i), db::time_text(when));
          !e)
        return std::unexpected(e.error());
    }
    return {};
  });
}

static void plans(db::Db& db) {
  // These conditions pair with the query strings requested in main; change both together, or the
  // plans no longer describe the timed requests.
  const char* tails[] = {"", " AND action = 'update_setting'", " AND actor_id <> 'system'",
                         " AND action = 'ban_user' AND actor_id <> 'system'"};
  for (auto tail : tails) {
    // WHERE 1 = 1 lets a tail start with AND or be empty.
    std::string sql = std::string("EXPLAIN QUERY PLAN SELECT id FROM audit_logs WHERE 1 = 1") + tail +
                      " ORDER BY created_at DESC, id DESC LIMIT 200";
    std::printf("plan [%s]:", tail);
    (void)db.query(sql, [](const db::Row& r) { std::printf(" %s;", r.text(3).c_str()); });
    std::printf("\n");
  }
}

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
  auto s = testutil::TestServer::start();
  if (!s) return std::fprintf(stderr, "%s\n", s.error().message.c_str()), 1;
  auto& srv = **s;
  // The account is made while the server runs; its token is used again after the restart.
  auto owner = testutil::sign_up(srv, "owner1", "10.5.0.1");
  srv.process().signal(SIGTERM);
  srv.process().wait_exit(15s);

  auto d = db::Db::open((srv.data_dir() / "qiro.db").string());
  if (!d) return 1;
  auto t = Clock::now();
  if (auto st = writeRows(**d, rows); !st) return std::fprintf(stderr, "fixture: %s\n", st.error().message.c_str()), 1;
  std::printf("%d rows written in %.1f s\n", rows, ms_since(t) / 1000);
  plans(**d);
  // Lets go of this process's database handle before the server opens the same file.
  d->reset();

  auto again = bench::restart_in(srv.dir());
  if (!again.process) return 1;
  const int port = again.port;
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api/admin/audit-log";
  for (const char* q : {"", "?action=update_setting", "?hide_system=1", "?action=ban_user&hide_system=1"}) {
    std::vector<double> lat;
    for (int i = 0; i < 200; ++i) {
      auto t0 = Clock::now();
      auto h = testutil::http_do(
          {.method = "GET", .url = base + q, .headers = testutil::client_headers(owner.ip, owner.token)});
      lat.push_back(ms_since(t0));
      if (!h || h->status != 200) return std::fprintf(stderr, "request failed\n"), 1;
    }
    std::sort(lat.begin(), lat.end());
    // The indexes assume exactly 200 sorted samples: lat[197] has two above it and lat[199] is the
    // slowest.
    std::printf("audit-log%-32s p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", q, lat[100], lat[197], lat[199]);
  }
  return 0;
}
