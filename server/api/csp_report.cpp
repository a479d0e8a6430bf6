/*
 * Appends browser reports to a log on disk, one line per non-empty body. The handler cleans the
 * text first, then holds one process-wide mutex across rotation, open, write and close, so no
 * request in this process writes while another is renaming. The rotation takes no lock itself and
 * relies on its caller for that.
 */
#include "api/csp_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/encoding.h"
#include "common/log.h"
#include "common/timeutil.h"

namespace qirova::api {
namespace {
std::mutex& csp_log_mu() {
  static std::mutex mu;
  return mu;
}
}  // namespace

void rotate_csp_log(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) < kCSPLogMaxBytes) return;
  // The older file moves first: rename replaces its target, so the other order would overwrite
  // path.1 before it was kept. A missing path.1 only makes this call fail, which is ignored.
  std::rename((path + ".1").c_str(), (path + ".2").c_str());
  std::rename(path.c_str(), (path + ".1").c_str());
}

http::HandlerFn CSPReportHandler(std::string data_dir) {
  std::string path = data_dir.empty() ? "csp-violations.log" : data_dir + "/csp-violations.log";
  return [path](http::Ctx& ctx) {
    std::string text(str::trim(std::string_view(ctx.req.body).substr(0, kCSPReportMaxBytes)));
    // A line break left in the body would split one report over several log lines.
    for (char& c : text)
      if (c == '\r' || c == '\n') c = ' ';
    if (!text.empty()) {
      std::string line = "[" + time::format_rfc3339(time::now()) + "] ip=" + ctx.client_ip + " " + text + "\n";
      std::lock_guard lk(csp_log_mu());
      rotate_csp_log(path);
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) {
        log::info(std::string("[cspReport] open log failed: ") + std::strerror(errno));
      } else {
        const char* p = line.data();
        size_t left = line.size();
        while (left > 0) {
          ssize_t n = ::write(fd, p, left);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            log::info(std::string("[cspReport] write failed: ") + std::strerror(errno));
            break;
          }
          p += n;
          left -= static_cast<size_t>(n);
        }
        ::close(fd);
      }
    }
    ctx.status_only(204);
  };
}

}  // namespace qirova::api
