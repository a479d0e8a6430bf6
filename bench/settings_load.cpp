// Server settings (make bench-settings):
//  (a) a cached read of one key from 8 threads, in process, on a 120-row table;
//  (b) GET /api/settings as the owner with 120 rows: median and p99 over 500 requests;
//  (c) PUT of a non-public key with 1,000 members connected: the answer, and the
//      owner's SERVER_SETTING_UPDATE (every connected user's permissions are tested).
//   settings_load [members=1000] [rounds=5]
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <numeric>
#include <thread>

#include "bench/load_common.h"
#include "db/schema_accounts.h"
#include "db/settings_cache.h"

using namespace qirova;
using namespace qirova::bench;

namespace {

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Writes 110 internal keys and 10 named ones, all distinct, which makes the 120 rows when the
// table starts empty. One transaction holds them all.
void fill_rows(db::Db& d) {
  (void)d.exec_script("BEGIN");
  for (int i = 0; i < 110; ++i)
    (void)db::put_server_setting(d, "bench_internal_" + std::to_string(i), std::string(40, 'x'));
  for (auto k : {"server_name", "welcome_message", "login_message", "rate_limit_messages", "instance_id",
                 "max_upload_size_mb", "registration_mode", "ai_model", "turn_port", "announcement"})
    (void)db::put_server_setting(d, k, "value");
  (void)d.exec_script("COMMIT");
}

// Works on a database of its own in a temporary directory named after the process id, so runs side
// by side do not share it. If the database cannot be opened it prints nothing and main goes on
// with the server cases.
void cached_reads() {
  auto dir = std::filesystem::temp_directory_path() / ("qirova-settings-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto d = db::Db::open((dir / "t.db").string());
  if (!d) return;
  (void)(*d)->exec_script("PRAGMA journal_mode=WAL; CREATE TABLE server_settings "
                          "(\"key\" TEXT PRIMARY KEY, value TEXT, updated_at DATETIME)");
  fill_rows(**d);
  db::SettingsCache cache(**d);
  constexpr int kThreads = 8, kReads = 2'000'000;
  std::atomic<int> ready{0};
  std::vector<double> ns(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      ready.fetch_add(1);
      // Spins until all 8 threads have counted themselves in, so that thread creation is not timed
      // and the reads overlap.
      while (ready.load() < kThreads) {
      }
      size_t sum = 0;
      auto t0 = Clock::now();
      for (int i = 0; i < kReads; ++i) sum += cache.get("welcome_message")->value_or("").size();
      // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed;
      // the slots are read after the joins.
      ns[t] = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kReads;
      // Uses `sum` so that the reads cannot be optimized away. With the 5 characters of "value" it
      // ends at 10,000,000, so nothing is printed.
      if (sum == 1) std::puts("");
    });
  for (auto& t : ts) t.join();
  std::printf("(a) cached read of one key, %d threads: mean %.0f ns per read (slowest thread %.0f ns)\n", kThreads,
              std::accumulate(ns.begin(), ns.end(), 0.0) / kThreads, *std::max_element(ns.begin(), ns.end()));
  d->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const int members = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // Runs before the server starts, so the two do not compete for the CPU.
  cached_reads();

  LoadServer s;
  if (!s.start()) return 1;
  (void)s.db->exec_script("BEGIN");
  s.user("own", "owner");
  for (int i = 0; i < members; ++i) s.user("u" + std::to_string(i));
  (void)s.db->exec_script("COMMIT");
  (void)s.db->exec("DELETE FROM server_settings WHERE 1");
  fill_rows(*s.db);
  const int rows = int(**s.db->scalar_int("SELECT COUNT(*) FROM server_settings"));

  // 50 requests that are not timed, so the first ones do not weigh on the median and p99.
  for (int i = 0; i < 50; ++i) (void)s.call("own", "GET", "/api/settings");
  std::vector<double> get_ms;
  for (int i = 0; i < 500; ++i) {
    auto t = Clock::now();
    auto r = s.call("own", "GET", "/api/settings");
    get_ms.push_back(ms_since(t));
    if (r.status != 200) return std::fprintf(stderr, "get: %d %s\n", r.status, r.body.c_str()), 1;
  }
  std::printf("(b) GET /api/settings as owner, %d rows: median %.2f ms, p99 %.2f ms\n", rows, pct(get_ms, 0.5),
              pct(get_ms, 0.99));

  // The owner has a separate set of sessions so that the wait below is for its update alone, not
  // for the members'.
  Sessions everyone, owner;
  std::vector<std::string> users;
  for (int i = 0; i < members; ++i) users.push_back("u" + std::to_string(i));
  if (!everyone.connect(s.server->port(), users) || !owner.connect(s.server->port(), {"own"})) return 1;
  everyone.drain(500ms);
  owner.drain(200ms);
  std::printf("%d member sessions and the owner's connected\n", members);
  for (int round = 0; round < rounds; ++round) {
    // The value differs in every round (10 to 14 with 5 rounds), so each PUT really changes the
    // setting.
    std::string body = R"({"key":"rate_limit_messages","value":")" + std::to_string(10 + round) + R"("})";
    auto t0 = Clock::now();
    auto r = s.call("own", "PUT", "/api/settings", body);
    double answer = ms_since(t0);
    if (r.status != 200) return std::fprintf(stderr, "put: %d %s\n", r.status, r.body.c_str()), 1;
    // Measured from the same t0 as the answer, so the two times compare directly.
    auto [last, missing] = owner.wait_all("SERVER_SETTING_UPDATE", t0, 10s);
    std::printf("(c) round %d: PUT answered %.2f ms, owner's SERVER_SETTING_UPDATE %.2f ms%s\n", round, answer, last,
                missing ? " (missing)" : "");
    everyone.drain(100ms);
  }
  return 0;
}
