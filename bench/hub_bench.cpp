// make bench-hub: (a) in process, one good directory probe end to end (parse, MAC check,
// key budget, nonce store, cached card, signed body) on a clock that advances 1.01 s per
// probe, as a steady directory would see it; (b) on loopback, the server pinned to
// SERVER_CPUS, failing probes from 100,000 forwarded addresses with wrk (WRK_CPUS), next to
// GET /api/ping of the same run, and the server's resident memory before and after.
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "db/migrate.h"
#include "db/schema.h"
#include "db/test_fixture.h"
#include "hub/endpoint.h"
#include "hub/hub_test_peer.h"
#include "hub/keys.h"
#include "testutil/accounts.h"
#include "testutil/fake_https.h"
#include "testutil/test_server.h"

using namespace qirova;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::string env_or(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

double thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// Returns 0 only if all n probes are answered as good; a failed setup or one bad answer gives 1.
// Context filling and card builds happen inside the timed loop, so each is measured again in a
// loop of its own and then subtracted.
int in_process() {
  auto dir = db::testing::fresh_dir("hub-bench");
  auto d = db::Db::open((dir / "b.db").string());
  if (!d || !db::migrate_tables(**d, db::schema_tables())) return 1;
  auto& database = **d;
  auto rot = hub::rotateFrom(database, std::string(32, 's'), "");
  if (!rot || !database.exec("UPDATE hub_credentials SET enabled = 1")) return 1;
  auto peer = *hub::probe_peer::Peer::from_key(rot->key);
  hub::Endpoint ep(hub::CardSource{.db = &database, .app_version = "B2", .protocol = "B3"});
  const int n = 20000;
  // Dropping the fraction of a second lets the signing times and the endpoint's clock start from
  // the same instant. Probe 150 is signed for t0 + 150 * 101 / 100 = t0 + 151 s and handled at t0
  // + 151.5 s, so the two stay less than a second apart.
  auto t0 = time::from_unix_seconds(time::unix_seconds(time::now()));
  // The probes are signed up front; each is handed to the endpoint in a fresh context, as
  // the network layer would, and the cost of filling that context is timed apart.
  std::vector<std::vector<std::pair<std::string, std::string>>> probes(n);
  for (int i = 0; i < n; ++i)
    probes[size_t(i)] = peer.probe(time::unix_seconds(t0) + (i * 101) / 100, hub::probe_peer::nonce(uint64_t(i)));
  auto fill = [&](http::Ctx& ctx, int k) {
    for (auto& [h, v] : probes[size_t(k)]) ctx.req.headers.add(h, v);
    ctx.req.host = "127.0.0.1:8080";
    ctx.client_ip = "192.0.2.1";
  };
  // i lives outside the loop because the Now lambda captures it by reference: each loop step also
  // moves the endpoint's clock on by 1010 ms. A counter local to the loop would leave that clock
  // standing still.
  int i = 0, ok = 0;
  ep.Now = [&] { return t0 + std::chrono::milliseconds(int64_t(i) * 1010); };
  auto start = Clock::now();
  double cpu0 = thread_cpu_ns();
  for (i = 0; i < n; ++i) {
    http::Ctx ctx;
    fill(ctx, i);
    ep.Handle(ctx);
    ok += ctx.res.status == 200 && ctx.res.body.find("\"state\":\"ok\"") != std::string::npos;
  }
  auto end = Clock::now();
  // One reading serves twice: it closes the CPU time of the probe loop and opens that of the fill
  // loop.
  double fill0 = thread_cpu_ns();
  for (int k = 0; k < n; ++k) {
    http::Ctx ctx;
    fill(ctx, k);
  }
  double fill_ns = (thread_cpu_ns() - fill0) / n;
  // fill_ns is CPU time but comes off the wall time as well. A loop of 1 s is 50,000 ns for each
  // of 20,000 probes; with 2,000 ns of filling, 48,000 ns is printed.
  double ns = std::chrono::duration<double, std::nano>(end - start).count() / n - fill_ns;
  double cpu_ns = (fill0 - cpu0) / n - fill_ns;
  std::printf("(a) good probe end to end, in process: %.0f ns per probe (%.0f ns of thread CPU time) over %d probes\n"
              "    (%d answered ok; one card build per simulated minute and one state write per simulated hour included)\n",
              ns, cpu_ns, n, ok);
  // The card builds inside the loop (one per simulated minute), timed on their own.
  auto cred = **hub::LoadCredential(database);
  hub::CardSource src{.db = &database, .app_version = "B2", .protocol = "B3"};
  double b0 = thread_cpu_ns();
  for (int k = 0; k < 200; ++k) (void)hub::buildServer(src, cred);
  double build_ns = (thread_cpu_ns() - b0) / 200;
  // 20,000 probes at 1.01 s span 20,200 simulated seconds, about 337 minutes and so about 337
  // builds. A build of 60,000 ns would then account for 60,000 * 1.01 / 60 = 1,010 ns per probe.
  double builds = double(n) * 1.01 / 60.0;
  std::printf("    card build %.0f ns of CPU each, ~%.0f builds in the loop: %.0f ns of CPU per probe with the card cached\n",
              build_ns, builds, cpu_ns - builds * build_ns / n);
  std::filesystem::remove_all(dir);
  return ok == n ? 0 : 1;
}

// Gives -1 if the status file cannot be read or has no such line. The offset 6 skips "VmRSS:";
// atol passes over the blanks and stops at the unit.
long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Takes args by value because taskset's own arguments go in front of them: taskset sets the CPUs,
// then runs wrk. The rate is parsed from wrk's printed summary, 13 characters past the start of
// "Requests/sec:"; -1 means that wrk failed or printed no such line.
double wrk_rate(const std::string& cpus, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", cpus, "wrk"});
  auto out = testutil::run_program("/usr/bin/taskset", args, 120s);
  if (!out) return std::fprintf(stderr, "wrk: %s\n", out.error().message.c_str()), -1;
  auto at = out->find("Requests/sec:");
  return at == std::string::npos ? -1 : std::atof(out->c_str() + at + 13);
}

int over_loopback() {
  std::string server_cpus = env_or("SERVER_CPUS", "0,1"), wrk_cpus = env_or("WRK_CPUS", "2,3");
  std::string duration = env_or("DURATION", "10s");
  auto s = testutil::TestServer::start();
  if (!s) return std::fprintf(stderr, "%s\n", s.error().message.c_str()), 1;
  auto& srv = **s;
  auto owner = testutil::sign_up(srv, "owner1", "10.250.0.1");
  auto k = testutil::call_as(srv, "POST", "/api/admin/hub/key", owner, R"({"expected_key_id":""})");
  auto en = testutil::call_as(srv, "PUT", "/api/admin/hub", owner, R"({"enabled":true})");
  if (k.status != 200 || en.status != 200) return std::fprintf(stderr, "hub setup failed\n"), 1;
  std::string key_id(testutil::json_body(k).at("key_id").as_string());
  pid_t pid = srv.process().pid();
  // -a moves every thread already running in the server; without it only the main thread would be
  // pinned.
  if (!testutil::run_program("/usr/bin/taskset", {"-a", "-pc", server_cpus, std::to_string(pid)}))
    return std::fprintf(stderr, "taskset failed\n"), 1;
  std::string base = srv.base_url();
  (void)wrk_rate(wrk_cpus, {"-t2", "-c64", "-d2s", base + "/api/ping"});  // warm-up
  double ping = wrk_rate(wrk_cpus, {"-t2", "-c64", "-d" + duration, base + "/api/ping"});
  // Read after the warm-up and ping runs, so memory the server takes for plain traffic is in the
  // baseline and not in the growth put down to the probes.
  long before = rss_kib(pid);
  std::string script = std::string(QIROVA_SOURCE_DIR) + "/bench/hub_probe.lua";
  double probes = wrk_rate(wrk_cpus, {"-t2", "-c64", "-d" + duration, "-s", script, base + "/api/hub", "--", key_id,
                                      std::to_string(time::unix_seconds(time::now()))});
  long after = rss_kib(pid);
  std::printf("(b) server on CPUs %s, wrk on %s, %s each:\n", server_cpus.c_str(), wrk_cpus.c_str(), duration.c_str());
  std::printf("    GET /api/ping %.0f req/s; failing probes from 100,000 addresses %.0f req/s (%.2fx)\n", ping, probes,
              ping > 0 ? probes / ping : 0.0);
  std::printf("    server RSS %ld KiB before the probes, %ld KiB after (+%ld KiB)\n", before, after, after - before);
  return 0;
}

}  // namespace

int main() {
  int rc = in_process();
  if (env_or("HUB_BENCH", "") == "in-process") return rc;
  // over_loopback stands on the left so that it runs even if the first part failed; || turns the
  // two results into an exit code of 0 or 1.
  return over_loopback() || rc;
}
