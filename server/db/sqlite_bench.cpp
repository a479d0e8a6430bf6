// Insert throughput of the SQLite layer on a file database in WAL mode:
// one row per transaction, and 1,000 rows per transaction.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "db/init.h"
#include "db/sqlite.h"

using namespace qirova;
namespace fs = std::filesystem;

namespace {

// Gives each benchmark run a new file database in a directory named after the process id, so
// concurrent runs in separate processes don't share a file. Both benchmarks build one before their
// timed loop, which leaves set-up out of the measurement.
struct BenchDb {
  fs::path dir;
  std::unique_ptr<db::Db> db;
  BenchDb() {
    // Leftovers from an earlier process with the same id are cleared first, so inserts start on an
    // empty table.
    dir = fs::temp_directory_path() / ("qirova-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = std::move(*db::Db::open((dir / "bench.db").string()));
    db::apply_pragmas(*db);
    (void)db->exec_script(
        "CREATE TABLE IF NOT EXISTS rows (id integer PRIMARY KEY AUTOINCREMENT, author_id text NOT NULL, "
        "client_msg_id text NOT NULL, content text NOT NULL, created_at datetime)");
  }
  ~BenchDb() {
    // Members are destroyed only after this body, so the connection is closed explicitly before
    // its files are deleted.
    db.reset();
    fs::remove_all(dir);
  }
};

constexpr const char* kInsert = "INSERT INTO rows (author_id, client_msg_id, content, created_at) VALUES (?, ?, ?, ?)";

void BM_InsertOwnTransaction(benchmark::State& state) {
  BenchDb b;
  int64_t n = 0;
  for (auto _ : state) {
    auto st = b.db->transaction([&](db::Tx& tx) -> Status {
      // n makes client_msg_id differ per row and also counts rows for the rate.
      auto r = tx.exec(kInsert, "author", std::to_string(n++), "hello world", "2026-01-01 00:00:00+00:00");
      if (!r) return std::unexpected(r.error());
      return {};
    });
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
  state.counters["rows/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InsertOwnTransaction);

void BM_Insert1000OneTransaction(benchmark::State& state) {
  BenchDb b;
  int64_t n = 0;
  for (auto _ : state) {
    auto st = b.db->transaction([&](db::Tx& tx) -> Status {
      for (int i = 0; i < 1000; ++i) {
        auto r = tx.exec(kInsert, "author", std::to_string(n++), "hello world", "2026-01-01 00:00:00+00:00");
        // Returning the error rolls back the whole batch, including rows already inserted.
        if (!r) return std::unexpected(r.error());
      }
      return {};
    });
    if (!st) state.SkipWithError(st.error().message.c_str());
  }
  // Three iterations give n = 3000, so this rate compares directly with the single-row benchmark.
  state.counters["rows/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Insert1000OneTransaction);

}  // namespace

BENCHMARK_MAIN();
