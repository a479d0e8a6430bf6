#pragma once
// CPU pinning for the load tools: SERVER_CPUS and CLIENT_CPUS ("0-3", "4,5,6,7") keep
// the server and the forked client process on separate cores. Unset: no pinning.
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qirova::bench {

inline void pinFromEnv(const char* var) {
  const char* v = std::getenv(var);
  if (!v || !*v) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string s(v);
  size_t i = 0;
  while (i < s.size()) {
    size_t end = s.find(',', i);
    std::string part = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
    int a = 0, b = 0;
    if (std::sscanf(part.c_str(), "%d-%d", &a, &b) == 2) {
      for (int c = a; c <= b && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
    } else if (std::sscanf(part.c_str(), "%d", &a) == 1 && a >= 0 && a < CPU_SETSIZE) {
      CPU_SET(a, &set);
    }
    if (end == std::string::npos) break;
    i = end + 1;
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

}  // namespace qirova::bench
