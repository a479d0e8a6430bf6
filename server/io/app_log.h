#pragma once
// The per-app plain-text log of room activity (qiroIO/logs/<app id>.log): one line
// per event, appended with one write under one mutex for all apps, rotated at
// 10 MiB to .1-.3. Failures are silent: this log never disturbs a room.
#include <mutex>
#include <string>
#include <string_view>

namespace qirova::io {

class AppLog {
 public:
  explicit AppLog(std::string base) : base_(std::move(base)) {}
  void Info(std::string_view app, std::string_view channel, std::string_view event, std::string_view detail = {}) {
    write(app, "INFO", channel, event, detail);
  }
  void Warn(std::string_view app, std::string_view channel, std::string_view event, std::string_view detail = {}) {
    write(app, "WARN", channel, event, detail);
  }
  // The file of an app, or "" for an id that fails the log's pattern.
  std::string LogPath(std::string_view app) const;
  // Size at which the live log is rotated (a test may lower it).
  uint64_t rotate_at = 10485760;

 private:
  void write(std::string_view app, std::string_view level, std::string_view channel, std::string_view event,
             std::string_view detail);
  void rotate(const std::string& path);
  std::string base_;
  std::mutex mu_;
};

// The line of one event ("[YYYY-MM-DD hh:mm:ss] [INFO ] [ch:12345678] EVENT detail"), UTC.
std::string AppLogLine(int64_t unix_seconds, std::string_view level, std::string_view channel, std::string_view event,
                       std::string_view detail);

}  // namespace qirova::io
