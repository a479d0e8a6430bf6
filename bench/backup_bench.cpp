// Backup of a large data directory against the real binary (make bench-backup): a
// database of N MiB (message rows) and N MiB of uploads (half random bytes, as
// already-compressed files are, half text). Reports the database copy's time (a
// VACUUM INTO like the server's, on a side connection), the archive's MB/s, the
// server's peak RSS growth and the send->ack p99 of a message load meanwhile.
//   backup_bench [db MiB] [uploads MiB]   (default 1024 1024)
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "auth/jwt.h"
#include "bench/proc_status.h"
#include "common/timeutil.h"
#include "db/sqlite.h"
#include "testutil/test_server.h"
#include "testutil/ws_client.h"

using namespace qirova;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// Given to the server as JWT_SECRET and used in main to sign a token, so both must use this one
// constant.
const std::string kSecret = "backup-bench-secret-7f3a9c1d2e4b5a60";

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Writes files of up to 64 MiB, alternating random and text: 100 MiB becomes file_0 with 64 and
// file_1 with 36. Zero creates only the folder.
void fill_uploads(const fs::path& dir, uint64_t mib) {
  fs::create_directories(dir);
  std::string chunk(1 << 20, '\0');
  // The generator's state must not be zero, since shifts and xors would keep it there. It carries
  // on from file to file, so the random files differ, yet each run writes the same bytes.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t f = 0; f * 64 < mib; ++f) {
    bool random = f % 2 == 0;
    std::ofstream out(dir / ("file_" + std::to_string(f) + (random ? ".jpg" : ".txt")), std::ios::binary);
    for (uint64_t m = 0; m < std::min<uint64_t>(64, mib - f * 64); ++m) {
      for (size_t j = 0; j < chunk.size(); j += 8) {
        uint64_t v;
        if (random) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          v = x;
        } else {
          // The added value changes every 64 bytes and runs from 0 to 6, so the pattern repeats
          // every 448 bytes and compresses well.
          v = 0x2065687420736177ull + (j / 64) % 7;  // repetitive text
        }
        std::memcpy(&chunk[j], &v, 8);
      }
      out.write(chunk.data(), std::streamsize(chunk.size()));
    }
  }
}

// Inserts the rows in transactions of at most 5,000: 1,024 MiB is 1,048,576 rows, hence 210
// transactions. The lambda advances done by reference, which is what ends the outer loop; a failed
// transaction returns at once.
bool fill_database(db::Db& db, const std::string& channel, uint64_t mib) {
  std::string body(1000, 'm');
  uint64_t rows = mib * 1024;  // about 1 KiB each
  auto now = time::format_rfc3339(time::now());
  for (uint64_t done = 0; done < rows;) {
    auto st = db.transaction([&](db::Tx& tx) -> Status {
      for (int i = 0; i < 5000 && done < rows; ++i, ++done) {
        // Changes one letter of the body kept from the previous row: row 27 puts 'b' at position
        // 27.
        body[done % 1000] = char('a' + done % 26);
        if (auto r = tx.exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, "
                             "created_at) VALUES ('channel', ?, 'own', ?, ?, ?)",
                             channel, "fill-" + std::to_string(done), body, now);
            !r)
          return fail(r.error());
      }
      return {};
    });
    if (!st) {
      std::fprintf(stderr, "fill failed: %s\n", st.error().message.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t db_mib = argc > 1 ? std::stoull(argv[1]) : 1024, up_mib = argc > 2 ? std::stoull(argv[2]) : 1024;
  testutil::TestServerOptions opt;
  opt.env = {{"JWT_SECRET", kSecret}, {"EMAIL_ENABLED", "false"}};
  auto srv = testutil::TestServer::start(opt);
  if (!srv) return std::fprintf(stderr, "start: %s\n", srv.error().message.c_str()), 1;
  auto& s = **srv;
  fs::path data = s.data_dir();
  auto db = db::Db::open((data / "qiro.db").string());
  // The running server has the same file open, so this connection waits up to 10 s for a lock
  // instead of failing at once.
  if (!db || !(*db)->exec_script("PRAGMA busy_timeout=10000;")) return 1;
  auto now = time::format_rfc3339(time::now());
  (void)(*db)->exec("INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
                    "signed_privacy_version, created_at) VALUES ('own', 'own', 'x', 'own', 'owner', 'offline', "
                    "'2026-10-16', '2026-10-16', ?)",
                    now);
  // No login takes place: the row inserted above supplies the user 'own', and the token for that
  // id is signed here with the server's own secret.
  std::string token = *auth::GenerateAccessToken("own", kSecret, 600);
  std::vector<std::pair<std::string, std::string>> auth{{"Authorization", "Bearer " + token},
                                                        {"Content-Type", "application/json"}};
  // Created through the API because the server assigns the id, which both the filler rows and the
  // later load use.
  auto ch = testutil::http_post(s.url("/api/channels"), R"({"name":"load","type":"text"})", auth);
  if (!ch || ch->status != 201) return std::fprintf(stderr, "channel failed\n"), 1;
  std::string channel(json::parse(ch->body).at("channel").at("id").as_string());

  std::printf("filling: database %llu MiB, uploads %llu MiB\n", (unsigned long long)db_mib, (unsigned long long)up_mib);
  if (!fill_database(**db, channel, db_mib)) return 1;
  fill_uploads(data / "uploads/bench", up_mib);
  // Measured after both fills, as the input size for the rate printed at the end.
  uint64_t in_bytes = fs::file_size(data / "qiro.db");
  for (auto& e : fs::recursive_directory_iterator(data / "uploads"))
    if (e.is_regular_file()) in_bytes += e.file_size();

  // The copy alone, as the server takes it (read-only side connection, VACUUM INTO).
  {
    fs::path copy = data / "bench-copy.db";
    sqlite3* c = nullptr;
    sqlite3_open_v2((data / "qiro.db").c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
    // The time covers preparing, running and closing. VACUUM INTO does all its work in the single
    // step call, and SQLITE_DONE is its success.
    auto t0 = Clock::now();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(c, "VACUUM INTO ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, copy.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    sqlite3_close(c);
    std::printf("database copy: %.2f s (%s)\n", secs(Clock::now() - t0), rc == SQLITE_DONE ? "ok" : "failed");
    // VACUUM INTO refuses a target that already has content, and the copy would otherwise hold
    // disk space during the backup.
    fs::remove(copy);
  }

  // A message load during the backup: one send every 20 ms, send->ack measured.
  auto ws = testutil::ws_ready_session(s.port(), token);
  if (!ws) return 1;
  std::atomic<bool> stop{false};
  // Only the load thread touches this vector until join, so it has no lock.
  std::vector<double> lat;
  std::thread load([&] {
    for (int i = 0; !stop.load() && i < 200000; ++i) {
      auto t0 = Clock::now();
      std::string m = json::serialize(json::object{
          {"v", 1}, {"op", "MSG_SEND"},
          {"d", json::object{{"client_msg_id", "b" + std::to_string(i)}, {"channel_id", channel}, {"content", "x"}}}});
      if (!ws->send_text(m)) break;
      bool acked = false;
      // One message is in flight at a time, so an MSG_ACK frame is taken as its answer without
      // comparing ids. Other frames are read past; a send with no ack adds no sample.
      for (int k = 0; k < 100 && !acked; ++k) {
        auto frames = ws->read_frames(5s);
        if (!frames) break;
        for (auto& f : *frames)
          if (f.find("\"MSG_ACK\"") != std::string::npos) acked = true;
      }
      if (acked) lat.push_back(secs(Clock::now() - t0) * 1000);
      // The pause follows the ack, so sends are 20 ms plus the latency apart.
      std::this_thread::sleep_for(20ms);
    }
  });
  // VmHWM is a peak that does not fall as memory is freed, so the difference shows only what the
  // backup adds above the earlier peak; staying below it reads as 0.
  long hwm0 = bench::proc_kib(s.process().pid(), "VmHWM:");
  auto t0 = Clock::now();
  testutil::HttpRequest req;
  req.method = "POST";
  req.url = s.url("/api/admin/backup");
  req.headers = auth;
  // The call blocks until the backup is answered, which for large inputs can take many minutes.
  req.timeout = std::chrono::hours(1);
  auto r = testutil::http_do(req);
  double total = secs(Clock::now() - t0);
  stop = true;
  // Joined before the early return below, because destroying a joinable thread ends the program,
  // and before lat is sorted.
  load.join();
  long hwm1 = bench::proc_kib(s.process().pid(), "VmHWM:");
  if (!r || r->status != 200) return std::fprintf(stderr, "backup failed: %s\n", r ? r->body.c_str() : "no answer"), 1;
  uint64_t zip = uint64_t(json::parse(r->body).at("backup").at("size").as_int64());
  std::sort(lat.begin(), lat.end());
  // Index p * size, capped at the last sample: 150 samples put p99 at index 148. With no samples
  // it gives 0.
  auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(p * lat.size()))]; };
  // Sizes are printed in MiB (1,048,576 bytes) but the rate in MB (1,000,000 bytes), so dividing
  // the printed figures does not give the printed rate.
  std::printf("backup: %.2f s total for %.0f MiB in, %.0f MiB archive -> %.1f MB/s overall\n", total,
              in_bytes / 1048576.0, zip / 1048576.0, in_bytes / 1e6 / total);
  std::printf("peak RSS growth: %.1f MiB\n", (hwm1 - hwm0) / 1024.0);
  std::printf("send->ack during backup: %zu sends, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", lat.size(), pct(0.5),
              pct(0.99), lat.empty() ? 0.0 : lat.back());
  return 0;
}
