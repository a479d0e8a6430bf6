/*
 * Gathers the admin figures: host counters from /proc, memory and threads of this process, and row
 * counts and disk use of the server's data. The Parse functions work on text they are given;
 * SystemMetrics feeds them through readSmall, while AdminStats queries the database and walks the
 * data folders. Both take their process part from ReadProcessFigures. One unreadable source does
 * not fail the whole: SystemMetrics leaves out the host counters it could not read, and AdminStats
 * reports a failed count as 0.
 */
#include "admin/system_figures.h"

#include <malloc.h>
#include <sched.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/timeutil.h"
#include "db/attachments.h"
#include "db/record.h"

namespace qirova::admin {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// The parts are views into s, so the text must outlive them. Runs of blanks make no empty parts:
// "cpu  10 20" gives three. A newline is not a separator, so lines must be split first.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\r') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Text that is not wholly an unsigned number gives 0, such as "12kB", "-1" or a value past 64
// bits, so an odd field adds nothing to a sum.
uint64_t number(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Calls fn for each line without its newline. Because i may equal the size, text ending in a
// newline also yields a last empty line ("a\n" gives "a" and ""), so fn must accept an empty view.
template <class F>
void eachLine(std::string_view text, F fn) {
  size_t i = 0;
  while (i <= text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    fn(text.substr(i, nl - i));
    i = nl + 1;
  }
}

// A small process-information file, at most 1 MiB.
std::optional<std::string> readSmall(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // A fixed buffer is used because /proc files commonly report size 0; gcount then gives the
  // length actually read, even when the read stops early at the end of the file.
  std::string s(1 << 20, '\0');
  in.read(s.data(), std::streamsize(s.size()));
  s.resize(size_t(in.gcount()));
  return s;
}

int64_t folderSize(const fs::path& root) {
  int64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  // An error while walking ends the loop and the total so far is returned; a missing root gives 0.
  // The cap on n bounds the walk at ten million entries.
  for (int n = 0; !ec && it != end && n < 10'000'000; it.increment(ec), ++n) {
    std::error_code e2;
    // is_directory follows links, but is_symlink catches links to files too, so linked data is not
    // counted.
    if (it->is_directory(e2) || it->is_symlink(e2)) continue;
    auto sz = it->file_size(e2);
    if (!e2) total += int64_t(sz);
  }
  return total;
}

int64_t count(db::Db& db, std::string_view sql) {
  auto n = db.scalar_int(sql);
  return n && *n ? **n : 0;
}

// Rows and bytes on disk of the attachment files a query lists (its column: url).
std::pair<int64_t, int64_t> attachmentFiles(db::Db& db, const std::string& uploads, std::string_view label,
                                            std::string_view sql) {
  int64_t files = 0, bytes = 0;
  auto st = db.query(sql, [&](const db::Row& r) {
    // Counted before the name and size are known, so a row whose file is missing adds to files but
    // not to bytes.
    ++files;
    if (auto name = db::upload_filename(r.text_view(0))) {
      std::error_code ec;
      auto sz = fs::file_size(fs::path(uploads) / *name, ec);
      if (!ec) bytes += int64_t(sz);
    }
  });
  if (!st) {
    log::warn("[admin] stats: counting " + std::string(label) +
              " attachment files failed, reporting 0 files and 0 bytes for them although the real figures are "
              "unknown (check the database and retry from the dashboard): " + st.error().message);
    return {0, 0};
  }
  return {files, bytes};
}

}  // namespace

std::optional<CPUCounters> ParseProcStatCPU(std::string_view text) {
  auto nl = text.find('\n');
  auto f = fields(text.substr(0, nl));
  // The label and four numbers are the least needed, as f[4] is read below. "cpu 10 0 5 85" gives
  // total 100 and idle 85.
  if (f.size() <= 4 || f[0] != "cpu") return std::nullopt;
  CPUCounters c;
  for (size_t i = 1; i < f.size(); ++i) c.total += number(f[i]);
  c.idle = number(f[4]);
  return c;
}

MemCounters ParseMeminfo(std::string_view text) {
  MemCounters m;
  eachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 2) return;
    // The file gives kB, so the shift by 10 turns them into bytes: 16 becomes 16384. An absent
    // line leaves its figure unset.
    if (line.starts_with("MemTotal:")) m.total = number(f[1]) << 10;
    else if (line.starts_with("MemAvailable:")) m.available = number(f[1]) << 10;
  });
  return m;
}

NetCounters ParseNetDev(std::string_view text) {
  NetCounters n;
  eachLine(text, [&](std::string_view line) {
    // The heading lines have no colon and drop out here.
    if (line.find(':') == std::string_view::npos) return;
    line = trim(line);
    auto colon = line.find(':');
    if (trim(line.substr(0, colon)) == "lo") return;
    // Split after the colon, since the name and first number may touch, as in "eth0:100". Counted
    // from there, column 0 is bytes received and column 8 bytes sent.
    auto f = fields(line.substr(colon + 1));
    if (f.size() < 9) return;
    n.rx += number(f[0]);
    n.tx += number(f[8]);
  });
  return n;
}

ProcessFigures ReadProcessFigures(std::chrono::steady_clock::time_point started) {
  ProcessFigures p;
  p.uptime_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  if (auto status = readSmall("/proc/self/status"))
    eachLine(*status, [&](std::string_view line) {
      if (line.starts_with("Threads:")) p.live_tasks = int64_t(number(trim(line.substr(8))));
    });
  struct mallinfo2 mi = mallinfo2();
  // Large blocks that malloc maps separately are in neither uordblks nor arena, so hblkhd is added
  // to both figures.
  p.memory_alloc = int64_t(mi.uordblks + mi.hblkhd);
  p.memory_sys = int64_t(mi.arena + mi.hblkhd);
  return p;
}

json::object SystemMetrics(std::chrono::steady_clock::time_point started) {
  auto p = ReadProcessFigures(started);
  cpu_set_t set;
  // Counts the CPUs this process may run on, which can be fewer than the machine has; the thread
  // library's figure is the fallback.
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : int(std::thread::hardware_concurrency());
  json::object m{{"uptime_seconds", p.uptime_seconds},
                 {"live_tasks", p.live_tasks},
                 {"num_cpu", cpus},
                 {"runtime_version", std::string("g++ ") + __VERSION__},
                 {"memory_alloc", p.memory_alloc},
                 {"memory_sys", p.memory_sys}};
  if (auto stat = readSmall("/proc/stat"))
    if (auto c = ParseProcStatCPU(*stat)) {
      // These are running counters, so a load figure needs two samples. If total goes from 100 to
      // 200 and idle from 85 to 135, idle took 50 of 100 and the CPU was busy half the time.
      m["cpu_total"] = c->total;
      m["cpu_idle"] = c->idle;
    }
  if (auto info = readSmall("/proc/meminfo")) {
    auto mem = ParseMeminfo(*info);
    if (mem.total) m["mem_total_bytes"] = *mem.total;
    if (mem.available) m["mem_available_bytes"] = *mem.available;
  }
  if (auto dev = readSmall("/proc/net/dev")) {
    auto n = ParseNetDev(*dev);
    m["net_rx_bytes"] = n.rx;
    m["net_tx_bytes"] = n.tx;
  }
  return m;
}

json::object AdminStats(db::Db& db, const std::string& data_dir, std::chrono::steady_clock::time_point started) {
  const fs::path data(data_dir);
  const std::string uploads = (data / "uploads").string();
  // Start of the current UTC day, in the stored time form.
  const auto now = time::now();
  // A time of 15:30 UTC floors to 00:00 of the same day, which the query for today's messages uses
  // as its lower bound, inclusive.
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::string today = db::time_text(time::TimePoint(day));
  json::object s;
  s["total_users"] = count(db, "SELECT COUNT(*) FROM users");
  s["online_users"] = count(db, "SELECT COUNT(*) FROM users WHERE status <> 'offline'");
  s["banned_users"] = count(db, "SELECT COUNT(*) FROM users WHERE banned_at IS NOT NULL");
  s["total_messages"] = count(db, "SELECT COUNT(*) FROM messages");
  {
    auto n = db.scalar_int("SELECT COUNT(*) FROM messages WHERE created_at >= ?", today);
    s["today_messages"] = n && *n ? **n : 0;
  }
  s["total_channels"] = count(db, "SELECT COUNT(*) FROM channels");
  s["text_channels"] = count(db, "SELECT COUNT(*) FROM channels WHERE type = 'text'");
  s["voice_channels"] = count(db, "SELECT COUNT(*) FROM channels WHERE type = 'voice'");
  s["forum_channels"] = count(db, "SELECT COUNT(*) FROM channels WHERE type = 'forum'");
  s["page_channels"] = count(db, "SELECT COUNT(*) FROM channels WHERE type = 'page'");
  s["forum_messages"] = count(db,
                              "SELECT COUNT(*) FROM messages m JOIN channels c ON c.id = m.target_id "
                              "WHERE m.target_type = 'channel' AND c.type = 'forum'");
  auto [ff, fb] = attachmentFiles(db, uploads, "forum",
                                  "SELECT a.url FROM message_attachments a JOIN messages m ON m.id = a.message_id "
                                  "JOIN channels c ON c.id = m.target_id WHERE m.target_type = 'channel' "
                                  "AND c.type = 'forum' AND a.evicted_at IS NULL");
  s["forum_files"] = ff;
  s["forum_files_size"] = fb;
  s["dm_conversations"] = count(db, "SELECT COUNT(*) FROM dm_conversations");
  s["dm_messages"] = count(db, "SELECT COUNT(*) FROM messages WHERE target_type = 'dm'");
  auto [df, dbytes] = attachmentFiles(db, uploads, "dm",
                                      "SELECT a.url FROM message_attachments a JOIN messages m ON m.id = a.message_id "
                                      "WHERE m.target_type = 'dm' AND a.evicted_at IS NULL");
  s["dm_files"] = df;
  s["dm_files_size"] = dbytes;
  std::error_code ec;
  auto dbsize = fs::file_size(data / "qiro.db", ec);
  // The main database file alone; a size that cannot be read is reported as 0.
  s["db_size_bytes"] = ec ? int64_t(0) : int64_t(dbsize);
  s["uploads_size_bytes"] = folderSize(data / "uploads");
  s["io_apps_size_bytes"] = folderSize(data / "qiroIO" / "apps");
  s["io_storage_size_bytes"] = folderSize(data / "qiroIO" / "storage");
  s["io_logs_size_bytes"] = folderSize(data / "qiroIO" / "logs");
  s["pages_size_bytes"] = folderSize(data / "qiroPages");
  s["total_pages"] = count(db, "SELECT COUNT(*) FROM pages");
  auto p = ReadProcessFigures(started);
  s["uptime_seconds"] = p.uptime_seconds;
  s["memory_alloc"] = p.memory_alloc;
  s["memory_sys"] = p.memory_sys;
  s["live_tasks"] = p.live_tasks;
  return s;
}

// A null db answers false without running a query.
bool DatabaseAnswers(db::Db* db) { return db && db->scalar_int("SELECT 1").has_value(); }

}  // namespace qirova::admin
