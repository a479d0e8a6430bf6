#pragma once
// Shared pieces of the route load tools: the real binary on port 0 with a known
// secret, fixture users written into its database, REST calls as a user, many
// gateway sessions watched with epoll, and the wait for one event on all of them.
#include <sys/epoll.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "auth/jwt.h"
#include "common/timeutil.h"
#include "db/sqlite.h"
#include "testutil/http_client.h"
#include "testutil/test_server.h"
#include "testutil/ws_client.h"

namespace qirova::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline const std::string kLoadSecret = "route-load-secret-8d1f0a2c4e6b9d3f5a7c";

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The binary started again in the folder of a stopped test server, e.g. after a large
// fixture was written straight into its database. Null process when it did not come up.
struct Restarted {
  std::unique_ptr<testutil::Process> process;
  int port = 0;
};

inline Restarted restart_in(const std::filesystem::path& dir) {
  testutil::ProcessOptions po;
  po.cwd = dir;
  po.env = testutil::base_env();
  po.env["PORT"] = "0";
  auto p = testutil::Process::start(po);
  if (!p || !(*p)->wait_for("server listening", 30s)) return {};
  int port = testutil::TestServer::parse_listening_port((*p)->out() + (*p)->err());
  return {std::move(*p), port};
}

struct LoadServer {
  std::unique_ptr<testutil::TestServer> server;
  std::unique_ptr<db::Db> db;

  bool start() {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    testutil::TestServerOptions opt;
    opt.env["JWT_SECRET"] = kLoadSecret;
    opt.env["EMAIL_ENABLED"] = "false";
    auto s = testutil::TestServer::start(opt);
    if (!s) return std::fprintf(stderr, "server: %s\n", s.error().message.c_str()), false;
    server = std::move(*s);
    auto d = db::Db::open((server->data_dir() / "qiro.db").string());
    if (!d) return false;
    db = std::move(*d);
    (void)db->exec_script("PRAGMA busy_timeout=5000;");
    return true;
  }

  void user(const std::string& id, const std::string& role = "member") {
    (void)db->exec("INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
                   "signed_privacy_version, created_at) VALUES (?, ?, 'x', ?, ?, 'offline', '2026-10-16', "
                   "'2026-10-16', ?)",
                   id, id, id, role, time::format_rfc3339(time::now()));
  }

  testutil::HttpResponse call(const std::string& who, const std::string& method, const std::string& path,
                              const std::string& body = "") {
    testutil::HttpRequest req;
    req.method = method;
    req.url = server->url(path);
    req.headers = {{"Authorization", "Bearer " + *auth::GenerateAccessToken(who, kLoadSecret, 600)},
                   {"Content-Type", "application/json"}};
    if (!body.empty()) req.body = body;
    req.timeout = 60s;
    auto r = testutil::http_do(req);
    return r ? *r : testutil::HttpResponse{};
  }
};

// Gateway sessions of many users, watched by one epoll set.
struct Sessions {
  std::vector<std::unique_ptr<testutil::WsClient>> clients;
  int ep = epoll_create1(EPOLL_CLOEXEC);

  bool connect(int port, const std::vector<std::string>& users) {
    for (const auto& u : users) {
      auto tok = *auth::GenerateAccessToken(u, kLoadSecret, 600);
      auto r = testutil::ws_connect(port, "/ws?token=" + tok + "&p=B3");
      if (!r || r->status != 101) return std::fprintf(stderr, "connect %s failed\n", u.c_str()), false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = uint32_t(clients.size());
      epoll_ctl(ep, EPOLL_CTL_ADD, r->client->fd(), &ev);
      clients.push_back(std::move(r->client));
    }
    return true;
  }
  // Reads until nothing arrives for `quiet`.
  void drain(std::chrono::milliseconds quiet) {
    epoll_event evs[256];
    for (int rounds = 0; rounds < 100000; ++rounds) {
      int n = epoll_wait(ep, evs, 256, int(quiet.count()));
      if (n <= 0) return;
      for (int k = 0; k < n; ++k) (void)clients[evs[k].data.u32]->read_frames(1ms);
    }
  }
  // Waits until every session saw `per_client` frames with `op` (bounded by `limit`); the
  // time of the last one since t0 in ms, and how many sessions fell short.
  std::pair<double, int> wait_all(std::string_view op, Clock::time_point t0, std::chrono::seconds limit,
                                  int per_client = 1) {
    std::vector<bool> got(clients.size(), false);
    std::vector<int> seen(clients.size(), 0);
    int left = int(clients.size());
    double last = 0;
    const std::string needle = "\"op\":\"" + std::string(op) + "\"";
    epoll_event evs[256];
    auto deadline = Clock::now() + limit;
    auto take = [&](uint32_t i, std::chrono::milliseconds wait) {
      auto frames = clients[i]->read_frames(wait);
      if (!frames) return;
      for (auto& f : *frames)
        if (!got[i] && f.find(needle) != std::string::npos && ++seen[i] >= per_client) {
          got[i] = true;
          --left;
          last = ms_since(t0);
        }
    };
    while (left > 0 && Clock::now() < deadline) {
      int n = epoll_wait(ep, evs, 256, 200);
      for (int k = 0; k < n; ++k) take(evs[k].data.u32, 1ms);
      // A message whose bytes were all read while its parse timed out sits in the
      // client's buffer with nothing left on the socket to wake epoll.
      if (n == 0)
        for (uint32_t i = 0; i < clients.size(); ++i)
          if (!got[i]) take(i, 5ms);
    }
    int closed = 0;
    for (size_t i = 0; i < clients.size(); ++i)
      if (!got[i] && !clients[i]->open()) ++closed;
    if (closed) std::fprintf(stderr, "(%d of the missing sessions were closed by the server)\n", closed);
    return {last, left};
  }
};

}  // namespace qirova::bench
