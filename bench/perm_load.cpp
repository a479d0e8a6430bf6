// Grant-route load against the real binary (started by the test harness on port 0):
//  (b) GET /api/permissions/grants with 200 user groups and 1,000 grants;
//  (c) a grant to a user group of 1,000 members, all connected: request to the last
//      PERMISSIONS_UPDATE delivered.
//   perm_load [members=1000] [rounds=5]
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "auth/jwt.h"
#include "common/timeutil.h"
#include "db/sqlite.h"
#include "testutil/http_client.h"
#include "testutil/test_server.h"
#include "testutil/ws_client.h"

using namespace qirova;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;

namespace {

const std::string kSecret = "perm-load-secret-8d1f0a2c4e6b9d3f5a7c";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

testutil::HttpResponse call(testutil::TestServer& s, const std::string& method, const std::string& path,
                            const std::string& body = "") {
  testutil::HttpRequest req;
  req.method = method;
  req.url = s.url(path);
  req.headers = {{"Authorization", "Bearer " + *auth::GenerateAccessToken("own", kSecret, 600)},
                 {"Content-Type", "application/json"}};
  if (!body.empty()) req.body = body;
  req.timeout = 30s;
  auto r = testutil::http_do(req);
  return r ? *r : testutil::HttpResponse{};
}

void fixtures(db::Db& d, int members) {
  auto now = time::format_rfc3339(time::now());
  (void)d.exec_script("BEGIN");
  (void)d.exec("INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
               "signed_privacy_version, created_at) VALUES ('own', 'own', 'x', 'own', 'owner', 'offline', "
               "'2026-10-16', '2026-10-16', ?)",
               now);
  for (int i = 0; i < members; ++i) {
    std::string id = "u" + std::to_string(i);
    (void)d.exec("INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
                 "signed_privacy_version, created_at) VALUES (?, ?, 'x', ?, 'member', 'offline', '2026-10-16', "
                 "'2026-10-16', ?)",
                 id, id, id, now);
    (void)d.exec("INSERT INTO user_group_members (group_id, user_id, created_at) VALUES ('big', ?, ?)", id, now);
  }
  for (int g = 0; g < 200; ++g) {
    std::string gid = g == 0 ? "big" : "grp" + std::to_string(g);
    (void)d.exec("INSERT INTO user_groups (id, name, type, created_by, created_at) VALUES (?, ?, 'custom', 'own', ?)",
                 gid, gid, now);
  }
  for (int i = 0; i < 1000; ++i) {
    // Keys other than administrator and the two used by the measured grants.
    static const char* keys[] = {"manage_server", "manage_system", "manage_security", "manage_channels",
                                 "manage_roles", "manage_expressions", "manage_content", "moderate_members"};
    (void)d.exec("INSERT INTO permission_grants (id, permission, subject_type, subject_id, scope_type, scope_id, "
                 "created_by, created_at) VALUES (?, ?, 'user_group', ?, 'server', '', 'own', ?)",
                 "fx" + std::to_string(i), keys[i % 8], "grp" + std::to_string(1 + i % 199), now);
  }
  (void)d.exec_script("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
  int members = argc > 1 ? std::atoi(argv[1]) : 1000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  testutil::TestServerOptions opt;
  opt.env["JWT_SECRET"] = kSecret;
  opt.env["EMAIL_ENABLED"] = "false";
  auto srv = testutil::TestServer::start(opt);
  if (!srv) return std::fprintf(stderr, "server: %s\n", srv.error().message.c_str()), 1;
  auto d = db::Db::open(((*srv)->data_dir() / "qiro.db").string());
  if (!d) return 1;
  (void)(*d)->exec_script("PRAGMA busy_timeout=5000;");
  fixtures(**d, members);

  // (b) the grant list.
  std::vector<double> list_ms;
  for (int i = 0; i < 20; ++i) {
    auto t = Clock::now();
    auto r = call(**srv, "GET", "/api/permissions/grants");
    list_ms.push_back(ms_since(t));
    if (r.status != 200) return std::fprintf(stderr, "list: %d %s\n", r.status, r.body.c_str()), 1;
  }
  std::sort(list_ms.begin(), list_ms.end());
  std::printf("GET /api/permissions/grants (200 groups, 1000 grants): median %.1f ms, max %.1f ms\n",
              list_ms[list_ms.size() / 2], list_ms.back());

  // (c) every member connected.
  std::vector<std::unique_ptr<testutil::WsClient>> clients;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < members; ++i) {
    auto tok = *auth::GenerateAccessToken("u" + std::to_string(i), kSecret, 600);
    auto r = testutil::ws_connect((*srv)->port(), "/ws?token=" + tok + "&p=B3");
    if (!r || r->status != 101) return std::fprintf(stderr, "connect %d failed\n", i), 1;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = uint32_t(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, r->client->fd(), &ev);
    clients.push_back(std::move(r->client));
  }
  auto drain = [&](std::chrono::milliseconds quiet) {
    epoll_event evs[256];
    while (true) {
      int n = epoll_wait(ep, evs, 256, int(quiet.count()));
      if (n <= 0) return;
      for (int k = 0; k < n; ++k) (void)clients[evs[k].data.u32]->read_frames(1ms);
    }
  };
  drain(500ms);
  std::printf("%d sessions connected\n", members);

  static const char* round_keys[] = {"view_audit_log", "manage_ai"};
  for (int round = 0; round < rounds; ++round) {
    std::vector<bool> got(size_t(members), false);
    int left = members;
    std::string key = round_keys[round % 2];
    std::string body = R"({"permission":")" + key + R"(","subject_type":"user_group","subject_id":"big"})";
    // Alternate grant and revoke of the same key.
    auto t0 = Clock::now();
    testutil::HttpResponse r;
    std::string grant_id;
    r = call(**srv, "POST", "/api/permissions/grants", body);
    double answer = ms_since(t0);
    if (r.status != 201) return std::fprintf(stderr, "grant: %d %s\n", r.status, r.body.c_str()), 1;
    grant_id = std::string(json::parse(r.body).at("grant").at("id").as_string());
    epoll_event evs[256];
    double last = 0;
    auto deadline = Clock::now() + 30s;
    while (left > 0 && Clock::now() < deadline) {
      int n = epoll_wait(ep, evs, 256, 1000);
      for (int k = 0; k < n; ++k) {
        uint32_t i = evs[k].data.u32;
        auto frames = clients[i]->read_frames(1ms);
        if (!frames) continue;
        for (auto& f : *frames)
          if (!got[i] && f.find("\"op\":\"PERMISSIONS_UPDATE\"") != std::string::npos) {
            got[i] = true;
            --left;
            last = ms_since(t0);
          }
      }
    }
    std::printf("round %d: grant answered %.1f ms, last PERMISSIONS_UPDATE %.1f ms (%d of %d missing)\n", round,
                answer, last, left, members);
    (void)call(**srv, "DELETE", "/api/permissions/grants/" + grant_id);
    drain(300ms);
  }
  return 0;
}
