#pragma once
// A field of /proc/<pid>/status (VmRSS, VmHWM, ...) in KiB; -1 when absent.
#include <sys/types.h>

#include <cstring>
#include <fstream>
#include <string>

namespace qirova::bench {

inline long proc_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
  return -1;
}

}  // namespace qirova::bench
