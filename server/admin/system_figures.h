#pragma once
// The administration dashboard's figures: counts and folder sizes of the server
// (statistics) and the process's and host's counters (metrics). Neither fails: a
// count that cannot be read is 0, a host counter that cannot be read is left out.
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace qirova::admin {

// Parsers of the Linux process-information texts (pure, for tests).
struct CPUCounters {
  uint64_t total = 0, idle = 0;
};
// The aggregate "cpu" first line with more than four fields.
std::optional<CPUCounters> ParseProcStatCPU(std::string_view text);
struct MemCounters {
  std::optional<uint64_t> total, available;  // bytes
};
MemCounters ParseMeminfo(std::string_view text);
struct NetCounters {
  uint64_t rx = 0, tx = 0;
};
// Every interface but "lo".
NetCounters ParseNetDev(std::string_view text);

// The process figures both answers share.
struct ProcessFigures {
  int64_t uptime_seconds = 0;
  int64_t live_tasks = 0;    // threads of the process
  int64_t memory_alloc = 0;  // heap bytes in use
  int64_t memory_sys = 0;    // bytes obtained from the system for the heap
};
ProcessFigures ReadProcessFigures(std::chrono::steady_clock::time_point started);

// {"uptime_seconds", "live_tasks", "num_cpu", "runtime_version", "memory_alloc",
// "memory_sys", and the host counters that could be read}.
boost::json::object SystemMetrics(std::chrono::steady_clock::time_point started);
// The statistics members, all integers.
boost::json::object AdminStats(db::Db& db, const std::string& data_dir, std::chrono::steady_clock::time_point started);

// The health probe's test: one trivial statement, waiting for the connection like
// every other; false without a database.
bool DatabaseAnswers(db::Db* db);

}  // namespace qirova::admin
