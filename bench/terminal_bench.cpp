// The web terminal against the real binary (make bench-terminal): keystroke-to-echo
// round trip on loopback, `cat` of a 100 MiB file to a reading client (MB/s), and the
// server's RSS per open session beyond the shells themselves.
//   terminal_bench [file MiB] [keystrokes]   (default 100 300)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "auth/jwt.h"
#include "bench/proc_status.h"
#include "common/encoding.h"
#include "common/timeutil.h"
#include "db/sqlite.h"
#include "testutil/test_server.h"
#include "testutil/ws_client.h"

using namespace qirova;
using namespace std::chrono_literals;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kSecret = "terminal-bench-secret-2b8e4f6a1c3d5e70";

struct Term {
  std::unique_ptr<testutil::WsClient> ws;
  std::string out;
  uint64_t bytes = 0;
  bool input(std::string_view s) {
    return bool(ws->send_text(json::serialize(json::object{{"type", "input"}, {"data", enc::base64(s)}})));
  }
  // Reads until `text` shows in the output (kept to its last 64 KiB); false on time-out.
  bool until(std::string_view text, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (out.find(text) != std::string::npos) return true;
      auto m = ws->read(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()) + 1ms);
      if (!m || m->kind != testutil::WsMessage::Text) return false;
      auto v = json::parse(m->data).as_object();
      if (v.at("type") != "output") continue;
      auto d = *enc::unbase64(v.at("data").as_string());
      bytes += d.size();
      out += d;
      if (out.size() > (1 << 17)) out.erase(0, out.size() - (1 << 16));
    }
    return out.find(text) != std::string::npos;
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int file_mib = argc > 1 ? std::atoi(argv[1]) : 100, keys = argc > 2 ? std::atoi(argv[2]) : 300;
  testutil::TestServerOptions opt;
  testutil::TempDir home;  // the shells read no start-up files of the machine's user
  opt.env = {{"JWT_SECRET", kSecret}, {"EMAIL_ENABLED", "false"}, {"HOME", home.path().string()}};
  auto srv = testutil::TestServer::start(opt);
  if (!srv) return std::fprintf(stderr, "start: %s\n", srv.error().message.c_str()), 1;
  auto& s = **srv;
  auto db = db::Db::open((s.data_dir() / "qiro.db").string());
  if (!db) return 1;
  (void)(*db)->exec_script("PRAGMA busy_timeout=10000;");
  (void)(*db)->exec("INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
                    "signed_privacy_version, created_at) VALUES ('own', 'own', 'x', 'own', 'owner', 'offline', "
                    "'2026-10-16', '2026-10-16', ?)",
                    time::format_rfc3339(time::now()));
  std::string path = "/ws/terminal?token=" + *auth::GenerateAccessToken("own", kSecret, 600);
  auto open = [&]() -> Term {
    auto r = testutil::ws_connect(s.port(), path);
    Term t;
    if (r && r->status == 101) t.ws = std::move(r->client);
    return t;
  };
  pid_t pid = s.process().pid();
  long rss0 = bench::proc_kib(pid, "VmRSS:");

  Term t = open();
  if (!t.ws || !t.input("echo READY-$((40+2))\n") || !t.until("READY-42", 60s)) return std::fprintf(stderr, "no shell\n"), 1;

  // Keystrokes: each printable byte comes back as the line editor's echo.
  std::vector<double> rtt;
  for (int i = 0; i < keys; ++i) {
    char c = char('a' + i % 26);
    t.out.clear();
    auto t0 = Clock::now();
    if (!t.input(std::string(1, c)) || !t.until(std::string(1, c), 5s)) break;
    rtt.push_back(ms(Clock::now() - t0));
    if (i % 50 == 49) t.input("\x15");  // clear the line now and then
  }
  t.input("\x15");
  std::sort(rtt.begin(), rtt.end());
  auto pct = [&](double p) { return rtt.empty() ? 0.0 : rtt[std::min(rtt.size() - 1, size_t(p * rtt.size()))]; };
  std::printf("keystroke->echo: %zu keys, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", rtt.size(), pct(0.5), pct(0.99),
              rtt.empty() ? 0.0 : rtt.back());

  // cat of a large text file to a client that reads as fast as it can.
  auto file = s.dir() / "big.txt";
  {
    std::ofstream f(file);
    std::string line(127, 'x');
    line += '\n';
    for (long i = 0; i < long(file_mib) * 8192; ++i) f << line;
  }
  t.out.clear();
  t.bytes = 0;
  auto c0 = Clock::now();
  t.input("cat " + file.string() + "; echo CAT-$((1+1))\n");
  bool done = t.until("CAT-2", 600s);
  double secs = ms(Clock::now() - c0) / 1000;
  std::printf("cat %d MiB: %s, %.1f MB of output in %.2f s -> %.1f MB/s\n", file_mib, done ? "ok" : "TIMED OUT",
              t.bytes / 1e6, secs, t.bytes / 1e6 / secs);

  // RSS per session: open up to four more shells (five in all) and compare the server's RSS.
  long rss1 = bench::proc_kib(pid, "VmRSS:");
  std::vector<Term> more;
  for (int i = 0; i < 4; ++i) {
    more.push_back(open());
    if (!more.back().ws || !more.back().input("echo UP-$((2+3))\n") || !more.back().until("UP-5", 60s))
      return std::fprintf(stderr, "session %d did not start\n", i + 2), 1;
  }
  std::this_thread::sleep_for(500ms);
  long rss2 = bench::proc_kib(pid, "VmRSS:");
  std::printf("server RSS: idle %ld KiB, one session after cat %ld KiB, five sessions %ld KiB -> %.1f KiB per extra "
              "session\n",
              rss0, rss1, rss2, (rss2 - rss1) / 4.0);
  return 0;
}
