#pragma once
// The server-log viewer and the two run-time log switches: reading the end of the
// live log file as parsed entries (every shown text passes RedactLogText), the
// switches' settings, and clearing the file through the file logger.
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/service.h"
#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::admin {

// The `type` of access entries: the access-log tag's word in lower case.
inline constexpr std::string_view kAccessEntryType = "access";

// One parsed line; texts point into the line it was parsed from.
struct LogEntry {
  std::string_view type;       // kAccessEntryType, "log" or "raw"
  std::string timestamp;       // "YYYY-MM-DDTHH:MM:SS" (server local time) or ""
  int status = 0;
  std::string_view latency, ip, method, path, message, raw;
  bool inferred = false;
};
// Nothing for blank lines (white space only).
std::optional<LogEntry> ParseLogLine(std::string_view line);
boost::json::object LogEntryJSON(const LogEntry& e);

// The last lines of a file, read through a window that starts at 64 KiB and doubles
// up to 16 MiB; `lines` point into `buffer` (one copy of the window, no more).
struct TailResult {
  // A vector, not a string: `lines` point into it, and a short string's characters move
  // with the object (they live inside it), leaving the views behind.
  std::vector<char> buffer;
  std::vector<std::string_view> lines;
};
Result<TailResult> TailFile(const std::string& path, int n);

// Decimal numbers each followed by a unit (ns, us, µs, ms, s, m, h), optionally signed:
// "15m", "1h30m", "-5m", "1.5h". Nothing when the text does not parse or overflows.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Replaces credentials that may have slipped into a log line by "[REDACTED]": values
// of items whose name contains "token" (name=value), the segment after "/_t/", the
// credential after "Bearer", JWT-shaped texts and "sealed:v1:" values.
std::string RedactLogText(std::string_view line);

struct LogQuery {
  std::string lines{}, grep{}, level{}, since{};  // as sent; empty when absent
};
// The listing answer for the live file at `path` (never fails: an unreadable file
// answers an empty list). `now` is the cut-off base of `since`.
boost::json::object ListServerLogs(const std::string& path, const LogQuery& q,
                                   std::chrono::system_clock::time_point now);
// Listing helpers, exposed for tests.
int AnswerSize(std::string_view lines);
bool LevelKeeps(std::string_view level, const LogEntry& e);

// {"http_request_log", "voice_debug_log", "file_size"}.
boost::json::object LogConfigJSON(const std::string& path);
// Saves the switch's setting, then sets it and writes the audit row. Refusals:
// 400 "Unknown log config key", 500 "Failed to save log config".
Outcome<bool> UpdateLogConfig(db::Db& db, const Actor& a, std::string_view key, bool value);
// Truncates the live file through the file logger; 500 "Failed to clear log file".
Outcome<bool> ClearLogFile(db::Db& db, const Actor& a, const std::string& path);
// Applies the stored switches once at start-up; a failing read changes nothing.
void LoadLogCfgFromDB(db::Db& db);

// "<data dir>/qiro.log".
std::string LiveLogPath(std::string_view data_dir);
// "qiro-YYYYMMDD-HHMMSS.log" in local time.
std::string LogDownloadName(std::chrono::system_clock::time_point t);

}  // namespace qirova::admin
