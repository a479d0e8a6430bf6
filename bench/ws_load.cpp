// Gateway load tool: holds N idle WebSocket connections on loopback from a forked
// client process and measures what they cost the server process (its RSS and PSS
// delta), so the figure holds only the server side.
//   ws_load [sessions=10000] [client_threads=16]
//       ours: an in-process gateway (real HTTP server, transport, handshake gates,
//       hub and SQLite file); every session is signed in and read past READY.
//   ws_load --ref PORT PID [sessions=10000] [client_threads=16]
//       a reference server already listening on PORT in process PID (a bare upgrade
//       on "/", nothing read).
// WSS=1 (ours): the same over TLS (wss, a self-signed certificate), as kind "ours-wss".
// Ends with "RESULT kind=... cpus=... sessions=... rss_bytes_per_conn=... pss_bytes_per_conn=...".
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "auth/jwt.h"
#include "proc_status.h"
#include "common/log.h"
#include "common/timeutil.h"
#include "net/server.h"
#include "perm/test_fixture.h"
#include "pin.h"
#include "net/tls.h"
#include "testutil/fake_https.h"
#include "testutil/ws_client.h"
#include "ws/hook_targets.h"
#include "ws/hub.h"
#include "ws/upgrade.h"

using namespace qirova;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSecret = "bench-secret-0123456789abcdef0123456789";

void raise_fd_limit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

struct Footprint {
  long rss_kib = 0, pss_kib = 0;
};

Footprint footprint(pid_t pid) {
  return {bench::proc_kib(pid, "VmRSS:"), bench::proc_file_kib(pid, "smaps_rollup", "Pss:")};
}

// The process's open descriptors.
long descriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// Reads frames until READY (signed-in gateway sessions) or just the upgrade answer.
bool read_ready(testutil::WsClient& c) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    auto frames = c.read_frames(10s);
    if (!frames) return false;
    for (auto& f : *frames)
      if (f.find("\"op\":\"READY\"") != std::string::npos) return true;
  }
  return false;
}

struct Held {
  int ok = 0, failed = 0;
  double secs = 0;
};

// Forks the client: it opens the connections and reports, then holds them until
// `release` is called. The parent measures in between.
class Client {
 public:
  Client(int port, int n, int threads, std::function<std::string(int)> target, bool wait_ready, bool tls = false) {
    if (pipe(to_child_) || pipe(to_parent_)) return;
    pid_ = fork();
    if (pid_ != 0) {
      close(to_child_[0]);
      close(to_parent_[1]);
      return;
    }
    // Only the parent's ends stay open elsewhere: its exit ends the hold below.
    close(to_child_[1]);
    close(to_parent_[0]);
    bench::pinFromEnv("CLIENT_CPUS");
    char go;
    if (read(to_child_[0], &go, 1) != 1) _exit(1);
    std::vector<std::unique_ptr<testutil::WsClient>> held(n);
    std::atomic<int> next{0}, failed{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&] {
        for (int i; (i = next.fetch_add(1)) < n;) {
          testutil::WsOptions o;
          o.tls = tls;
          auto r = testutil::ws_connect(port, target(i), o);
          if (!r || r->status != 101 || (wait_ready && !read_ready(*r->client))) {
            ++failed;
            continue;
          }
          held[i] = std::move(r->client);
        }
      });
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    char msg[128];
    int len = std::snprintf(msg, sizeof msg, "%d %d %.3f\n", n - failed.load(), failed.load(), secs);
    (void)!write(to_parent_[1], msg, len);
    (void)!read(to_child_[0], &go, 1);  // hold the connections until the parent has measured
    _exit(0);
  }
  bool forked() const { return pid_ > 0; }
  // Lets the child connect; the counts once every connection is open (or failed).
  Held open() {
    Held h;
    (void)!write(to_child_[1], "g", 1);
    char buf[128] = {};
    if (read(to_parent_[0], buf, sizeof buf - 1) > 0) std::sscanf(buf, "%d %d %lf", &h.ok, &h.failed, &h.secs);
    return h;
  }
  void release() {
    (void)!write(to_child_[1], "x", 1);
    waitpid(pid_, nullptr, 0);
  }

 private:
  int to_child_[2] = {-1, -1}, to_parent_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Opens the connections, waits for the server to settle, prints the figures.
int measure(const char* kind, pid_t server, Client& client, int n, int threads, size_t cpus,
            const std::function<size_t()>& registered) {
  std::this_thread::sleep_for(300ms);
  const bool self = server == getpid();
  Footprint base = footprint(server);
  const long fds0 = descriptors(server);
  const size_t heap0 = self ? mallinfo2().uordblks : 0;
  Held h = client.open();
  std::this_thread::sleep_for(1s);  // let the last answers drain and buffers settle
  Footprint held = footprint(server);
  const long fds1 = descriptors(server);
  const size_t heap1 = self ? mallinfo2().uordblks : 0;
  double rss = h.ok ? double(held.rss_kib - base.rss_kib) * 1024 / h.ok : 0;
  double pss = h.ok ? double(held.pss_kib - base.pss_kib) * 1024 / h.ok : 0;
  std::printf("%s: connections opened: %d (failed %d)%s\n", kind, h.ok, h.failed,
              registered ? (", registered in hub: " + std::to_string(registered())).c_str() : "");
  std::printf("%s: handshake rate: %.0f /s (%d client threads, %.2f s)\n", kind, h.secs > 0 ? h.ok / h.secs : 0.0,
              threads, h.secs);
  std::printf("%s: server RSS %.1f -> %.1f MiB, PSS %.1f -> %.1f MiB%s\n", kind, base.rss_kib / 1024.0,
              held.rss_kib / 1024.0, base.pss_kib / 1024.0, held.pss_kib / 1024.0,
              cpus ? (" (" + std::to_string(cpus) + " CPUs)").c_str() : "");
  std::printf("%s: memory per idle connection: %.2f KiB RSS, %.2f KiB PSS\n", kind, rss / 1024, pss / 1024);
  if (h.ok) std::printf("%s: descriptors per connection: %.2f\n", kind, double(fds1 - fds0) / h.ok);
  if (self && h.ok)  // what malloc hands out, beside what the pages cost
    std::printf("%s: heap in use per connection: %.2f KiB\n", kind, (double(heap1) - double(heap0)) / h.ok / 1024);
  std::printf("RESULT kind=%s cpus=%zu sessions=%d failed=%d rss_bytes_per_conn=%.0f pss_bytes_per_conn=%.0f\n", kind,
              cpus, h.ok, h.failed, rss, pss);
  std::fflush(stdout);
  client.release();
  return h.failed == 0 ? 0 : 1;
}

int reference(int port, pid_t pid, int n, int threads) {
  Client client(port, n, threads, [](int) { return std::string("/"); }, false);
  if (!client.forked()) return 1;
  return measure("reference", pid, client, n, threads, 0, nullptr);
}

int ours(int n, int threads) {
  const int users = 100;
  log::set_min_level(log::Level::Warn);
  perm::testing::Bound bound("wsbench");
  if (!bound.d) return 1;
  std::vector<std::string> tokens;
  for (int i = 0; i < users; ++i) {
    std::string id = "user-" + std::to_string(i);
    (void)bound->exec(
        "INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
        "signed_privacy_version, created_at) VALUES (?, ?, 'x', ?, 'member', 'offline', '2026-10-16', '2026-10-16', ?)",
        id, "name" + std::to_string(i), "nick", time::format_rfc3339(time::now()));
    tokens.push_back(*auth::GenerateAccessToken(id, kSecret, 600));
  }
  ws::HubDeps deps;
  deps.db = bound.d.get();
  ws::Hub hub(std::move(deps));
  hub.Start();
  ws::InstallHooks(hub);
  WorkerPool pool(16, 4096);
  auto h = ws::UpgradeHandler(std::string(kSecret), hub);
  net::ServerOptions so;
  so.address = "127.0.0.1:0";
  const bool wss = getenv("WSS") && std::string_view(getenv("WSS")) == "1";
  std::optional<testutil::SelfSignedCert> cert;
  if (wss) {
    cert.emplace();
    so.tls = *net::TlsContext::create(cert->chain, cert->key, net::TlsOptions{});
    so.max_tls_per_client = 0;  // every session comes from 127.0.0.1
  }
  net::HttpServer server(so, [h](http::Ctx& c) { h(c); }, pool);
  if (!server.listen()) return 1;
  server.start();
  auto addr = server.bound_address();
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  int rc = 1;
  {
    Client client(port, n, threads, [&](int i) { return "/ws?token=" + tokens[i % users]; }, true, wss);
    if (client.forked())
      rc = measure(wss ? "ours-wss" : "ours", getpid(), client, n, threads, net::usable_cpus(),
                   [&] { return hub.GetAllSessions().size(); });
  }
  server.shutdown(std::chrono::steady_clock::now() + 2s);
  ws::UninstallHooks();
  hub.Stop();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  bench::pinFromEnv("SERVER_CPUS");  // before any thread; the forked client re-pins
  raise_fd_limit();
  if (argc > 1 && std::string_view(argv[1]) == "--ref") {
    if (argc < 4) return std::fprintf(stderr, "usage: ws_load --ref PORT PID [sessions] [threads]\n"), 2;
    return reference(std::atoi(argv[2]), pid_t(std::atoi(argv[3])), argc > 4 ? std::atoi(argv[4]) : 10000,
                     argc > 5 ? std::atoi(argv[5]) : 16);
  }
  return ours(argc > 1 ? std::atoi(argv[1]) : 10000, argc > 2 ? std::atoi(argv[2]) : 16);
}
