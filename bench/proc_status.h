#pragma once
// A field of /proc/<pid>/status (VmRSS, VmHWM, ...) or of another such file
// (smaps_rollup: Pss, ...) in KiB; -1 when absent.
#include <sys/resource.h>
#include <sys/types.h>

#include <cstring>
#include <fstream>
#include <string>

namespace qirova::bench {

inline long proc_file_kib(pid_t pid, const char* file, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
  return -1;
}

inline long proc_kib(pid_t pid, const char* field) { return proc_file_kib(pid, "status", field); }

// Raises this process's soft limit of open files to the hard one (a server it starts inherits
// it, to hold as many sockets as the load tool); the limit now.
inline rlim_t raise_open_files() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

}  // namespace qirova::bench
