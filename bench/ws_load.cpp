// Gateway load tool: opens N WebSocket sessions on loopback against an in-process hub
// (real HTTP server, transport, handshake gates and bootstrap frames, SQLite file),
// from a forked client process so the server's RSS holds only the server side.
// Reports handshakes per second, RSS per idle session and sessions per GiB.
//   ws_load [sessions=10000] [client_threads=16]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "pin.h"
#include "auth/jwt.h"
#include "common/log.h"
#include "common/timeutil.h"
#include "net/server.h"
#include "perm/test_fixture.h"
#include "testutil/ws_client.h"
#include "ws/hook_targets.h"
#include "ws/hub.h"
#include "ws/upgrade.h"

using namespace qirova;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSecret = "bench-secret-0123456789abcdef0123456789";

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void raise_fd_limit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace

int main(int argc, char** argv) {
  qirova::bench::pinFromEnv("SERVER_CPUS");  // before any thread; the forked client re-pins
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  int threads = argc > 2 ? std::atoi(argv[2]) : 16;
  const int users = 100;
  raise_fd_limit();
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
  net::HttpServer server(net::ServerOptions{.address = "127.0.0.1:0"}, [h](http::Ctx& c) { h(c); }, pool);
  if (!server.listen()) return 1;
  server.start();
  auto addr = server.bound_address();
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  std::this_thread::sleep_for(200ms);
  long base = rss_kib();

  int to_child[2], to_parent[2];
  if (pipe(to_child) || pipe(to_parent)) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    qirova::bench::pinFromEnv("CLIENT_CPUS");
    // Client process: N sessions from `threads` threads, each handshake up to HELLO.
    std::vector<std::unique_ptr<testutil::WsClient>> held(n);
    std::atomic<int> next{0}, failed{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&] {
        for (int i; (i = next.fetch_add(1)) < n;) {
          auto a0 = std::chrono::steady_clock::now();
          auto r = testutil::ws_connect(port, "/ws?token=" + tokens[i % users]);
          auto a1 = std::chrono::steady_clock::now();
          if (!r || r->status != 101) {
            ++failed;
            continue;
          }
          auto hello = r->client->read_frames(10s);
          if (!hello) {
            ++failed;
            continue;
          }
          auto a2 = std::chrono::steady_clock::now();
          if (getenv("WS_LOAD_TRACE"))
            std::fprintf(stderr, "upgrade %.1f ms, hello %.1f ms\n", std::chrono::duration<double, std::milli>(a1 - a0).count(),
                         std::chrono::duration<double, std::milli>(a2 - a1).count());
          held[i] = std::move(r->client);
        }
      });
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    char msg[128];
    int len = std::snprintf(msg, sizeof msg, "%d %d %.3f\n", n - failed.load(), failed.load(), secs);
    (void)!write(to_parent[1], msg, len);
    char c;
    (void)!read(to_child[0], &c, 1);  // hold the sessions until the parent has measured
    _exit(0);
  }
  char buf[128] = {};
  ssize_t got = read(to_parent[0], buf, sizeof buf - 1);
  if (got <= 0) return 1;
  int ok = 0, failed = 0;
  double secs = 0;
  std::sscanf(buf, "%d %d %lf", &ok, &failed, &secs);
  std::this_thread::sleep_for(1s);  // let READY frames drain and buffers settle
  long held = rss_kib();
  size_t registered = hub.GetAllSessions().size();
  double per_session = ok ? double(held - base) / ok : 0;
  std::printf("sessions opened: %d (failed %d), registered in hub: %zu\n", ok, failed, registered);
  std::printf("handshake rate: %.0f /s (%d client threads, %.2f s)\n", ok / secs, threads, secs);
  std::printf("server RSS: %.1f MiB before, %.1f MiB with sessions held\n", base / 1024.0, held / 1024.0);
  std::printf("memory per idle session: %.1f KiB\n", per_session);
  std::printf("sessions per GiB of RSS: %.0f (total RSS basis: %.0f)\n", per_session > 0 ? 1048576.0 / per_session : 0.0,
              ok ? double(ok) / (held / 1048576.0) : 0.0);
  (void)!write(to_child[1], "x", 1);
  waitpid(pid, nullptr, 0);
  server.shutdown(std::chrono::steady_clock::now() + 2s);
  ws::UninstallHooks();
  hub.Stop();
  return 0;
}
