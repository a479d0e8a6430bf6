/*
 * Appends timestamped text lines to one log file per app, named from the app id under a base
 * directory. A write validates the id, formats the line, then takes a lock under which it rotates
 * the file if needed and appends. Failures are not reported to the caller.
 */
#include "io/app_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/encoding.h"
#include "common/text_guard.h"

namespace qirova::io {

namespace {

// The first character must be a lowercase letter or digit; '/' and '.' are refused throughout, so
// an id cannot name another directory.
bool valid_log_id(std::string_view id) {
  auto ok = [](char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (!first && (c == '_' || c == '-'));
  };
  if (id.empty() || id.size() > 64) return false;
  for (size_t i = 0; i < id.size(); ++i)
    if (!ok(id[i], i == 0)) return false;
  return true;
}

}  // namespace

std::string AppLogLine(int64_t unix_seconds, std::string_view level, std::string_view channel, std::string_view event,
                       std::string_view detail) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // UTC, so the server's time zone does not affect stamps.
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string lv(level);
  // Pads short levels so columns align: "info" becomes "info ", while longer ones stay whole.
  lv.resize(std::max<size_t>(lv.size(), 5), ' ');
  // Every value is escaped onto the one line: a player's name or storage key with a
  // line break cannot forge a line of its own.
  std::string line = "[" + std::string(stamp) + "] [" + lv + "] [ch:" + str::one_line(channel.substr(0, 8)) + "] " +
                     str::one_line(event);
  if (!detail.empty()) line += " " + str::one_line(detail);
  return line + "\n";
}

std::string AppLog::LogPath(std::string_view app) const {
  if (!valid_log_id(app)) return {};
  return base_ + "/" + std::string(app) + ".log";
}

// Call with mu_ held. Renames run oldest first, so each target name is already vacated; the
// previous ".3" is overwritten.
void AppLog::rotate(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || uint64_t(st.st_size) < rotate_at) return;
  ::rename((path + ".2").c_str(), (path + ".3").c_str());
  ::rename((path + ".1").c_str(), (path + ".2").c_str());
  ::rename(path.c_str(), (path + ".1").c_str());
}

void AppLog::write(std::string_view app, std::string_view level, std::string_view channel, std::string_view event,
                   std::string_view detail) {
  std::string path = LogPath(app);
  if (path.empty()) return;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string line = AppLogLine(now.count(), level, channel, event, detail);
  std::lock_guard lk(mu_);
  rotate(path);
  // After a rotation the path is gone, so O_CREAT starts a fresh file; O_NOFOLLOW makes the open
  // fail if the path is a symlink.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace qirova::io
