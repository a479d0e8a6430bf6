#pragma once
// What the nginx-reference tools (files_ref, uploads_ref) share: environment defaults, the
// CPU time of a set of processes, nginx's processes, a free loopback port and the load line.
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace qirova::bench
