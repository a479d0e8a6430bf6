#pragma once
// What the load tools that compare with nginx or post big bodies share (files_ref,
// uploads_ref, upload_load): environment defaults, the CPU time of a set of processes,
// nginx's processes, a free loopback port, the load line, a body made as it is sent, and
// the closing lines of a comparison.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "bench/pin.h"
#include "testutil/process.h"
#include "testutil/raw_socket.h"

namespace qirova::bench {

inline std::string env_or(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

// CPU time (user + system) of the processes, in clock ticks.
inline long cpu_ticks(const std::vector<pid_t>& pids) {
  long sum = 0;
  for (pid_t p : pids) {
    std::ifstream in("/proc/" + std::to_string(p) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    std::string f;
    long ut = 0, st = 0;
    for (int i = 3; i <= 15 && rest >> f; ++i) {
      if (i == 14) ut = std::stol(f);
      if (i == 15) st = std::stol(f);
    }
    sum += ut + st;
  }
  return sum;
}

// nginx's master and its workers.
inline std::vector<pid_t> with_children(pid_t master) {
  std::vector<pid_t> out{master};
  std::ifstream in("/proc/" + std::to_string(master) + "/task/" + std::to_string(master) + "/children");
  pid_t c;
  while (in >> c) out.push_back(c);
  return out;
}

inline int free_loopback_port() {
  int p = 0, fd = testutil::listen_loopback(&p);
  ::close(fd);
  return p;
}

// The first three fields of /proc/loadavg.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string l;
  std::getline(in, l);
  return l.substr(0, l.find(' ', l.find(' ', l.find(' ') + 1) + 1));
}

// Sets SERVER_CPUS (0-1) and CLIENT_CPUS (2-5) unless given, pins this process to the server
// CPUs (the servers started next inherit them; pin to CLIENT_CPUS afterwards) and returns
// how many they are.
inline int pin_to_server_cpus() {
  ::setenv("SERVER_CPUS", env_or("SERVER_CPUS", "0-1").c_str(), 1);
  ::setenv("CLIENT_CPUS", env_or("CLIENT_CPUS", "2-5").c_str(), 1);
  cpu_set_t s;
  pinFromEnv("SERVER_CPUS");
  sched_getaffinity(0, sizeof s, &s);
  return CPU_COUNT(&s);
}

// nginx in the foreground under `work` (its pid file, error log and temporary files there)
// with `workers` workers and `http_rules` inside its http block (server blocks and all);
// started once it has written its pid file, null when it could not be started.
inline std::unique_ptr<testutil::Process> start_nginx(const std::filesystem::path& work, int workers,
                                                      const std::string& http_rules, int worker_connections = 1024) {
  namespace fs = std::filesystem;
  fs::create_directories(work / "tmp");
  fs::permissions(work / "tmp", fs::perms::all);  // request bodies land here, written by the workers
  const std::string tmp = (work / "tmp").string();
  std::ofstream(work / "nginx.conf") << "worker_processes " << workers << ";\n"
      << "daemon off;\nmaster_process on;\npid " << (work / "nginx.pid").string() << ";\n"
      << "error_log " << (work / "error.log").string() << " warn;\n"
      << "worker_rlimit_nofile " << 2 * worker_connections + 64 << ";\n"
      << "events { worker_connections " << worker_connections << "; }\n"
      << "http {\n  access_log off;\n"
      << "  client_body_temp_path " << tmp << ";\n  proxy_temp_path " << tmp << ";\n"
      << "  fastcgi_temp_path " << tmp << ";\n  uwsgi_temp_path " << tmp << ";\n  scgi_temp_path " << tmp << ";\n"
      << http_rules << "}\n";
  auto p = testutil::Process::start({.exe = env_or("NGINX", "/usr/sbin/nginx"),
                                     .args = {"-p", work.string(), "-c", (work / "nginx.conf").string()},
                                     .cwd = work,
                                     .env = testutil::base_env()});
  if (!p) return nullptr;
  for (int i = 0; i < 500 && !fs::exists(work / "nginx.pid"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return std::move(*p);
}

// A request body made as it is sent (a libcurl read callback over `made_body_read`): head,
// `size` bytes of the pattern, tail.
struct MadeBody {
  std::string head, tail;
  uint64_t size = 0, sent = 0;
  std::vector<char> pattern = std::vector<char>(1 << 16, 'u');
  uint64_t total() const { return head.size() + size + tail.size(); }
};

inline size_t made_body_read(char* out, size_t size, size_t n, void* p) {
  auto* b = static_cast<MadeBody*>(p);
  size_t cap = size * n, done = 0;
  while (done < cap && b->sent < b->total()) {
    uint64_t at = b->sent;
    size_t k;
    if (at < b->head.size()) {
      k = std::min<size_t>(cap - done, b->head.size() - at);
      std::memcpy(out + done, b->head.data() + at, k);
    } else if (at < b->head.size() + b->size) {
      k = std::min<size_t>({cap - done, b->pattern.size(), size_t(b->head.size() + b->size - at)});
      std::memcpy(out + done, b->pattern.data(), k);
    } else {
      size_t off = at - b->head.size() - b->size;
      k = std::min<size_t>(cap - done, b->tail.size() - off);
      std::memcpy(out + done, b->tail.data() + off, k);
    }
    done += k;
    b->sent += k;
  }
  return done;
}

// What one side of a comparison measured over its turns.
struct Tally {
  const char* name = "";
  uint64_t bytes = 0;
  double seconds = 0;
  long ticks = 0;  // the server's CPU
  std::vector<double> rates{};  // MB/s of each turn
};

// Per side MB/s and CPU per byte, the load, then "cpu ratio" and "ratio" (ours ÷ the reference).
inline void print_comparison(Tally& ours, Tally& ref) {
  const double hz = double(::sysconf(_SC_CLK_TCK));
  // Each pair's own ratio (the turns in the order they ran), before the rates are sorted.
  std::vector<double> pairs;
  for (size_t k = 0; k < std::min(ours.rates.size(), ref.rates.size()); ++k)
    if (ref.rates[k] > 0) pairs.push_back(ours.rates[k] / ref.rates[k]);
  std::sort(pairs.begin(), pairs.end());
  double cpb[2];
  int i = 0;
  for (Tally* s : {&ours, &ref}) {
    std::sort(s->rates.begin(), s->rates.end());
    cpb[i] = double(s->ticks) / hz * 1e9 / double(s->bytes);
    const size_t n = s->rates.size();
    const double median = n % 2 ? s->rates[n / 2] : (s->rates[n / 2 - 1] + s->rates[n / 2]) / 2;
    std::printf("  %-6s %7.0f MB/s (turns %.0f..%.0f, median %.0f), server CPU %.2f s, %.3f ns per byte\n", s->name,
                double(s->bytes) / 1e6 / s->seconds, s->rates.front(), s->rates.back(), median, double(s->ticks) / hz,
                cpb[i]);
    ++i;
  }
  std::printf("load average: %s\n", load_average().c_str());
  std::printf("cpu ratio %.2f\n", cpb[0] / cpb[1]);
  std::printf("ratio %.2f\n", (double(ours.bytes) / ours.seconds) / (double(ref.bytes) / ref.seconds));
  auto med = [](const std::vector<double>& r) { return r.size() % 2 ? r[r.size() / 2] : (r[r.size() / 2 - 1] + r[r.size() / 2]) / 2; };
  std::printf("median ratio %.2f\n", med(ours.rates) / med(ref.rates));
  if (!pairs.empty())
    std::printf("pair ratios: median %.3f, %zu of %zu below 1.0\n", med(pairs),
                size_t(std::count_if(pairs.begin(), pairs.end(), [](double r) { return r < 1.0; })), pairs.size());
}

}  // namespace qirova::bench
