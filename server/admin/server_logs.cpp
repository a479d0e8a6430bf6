#include "admin/server_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/encoding.h"
#include "config/filelog.h"
#include "db/schema_accounts.h"
#include "http/middleware.h"

namespace qirova::admin {
namespace json = boost::json;
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

// RE2's \s.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_b64url(char c) { return is_word(c) || c == '-'; }
bool is_name_char(char c) { return is_b64url(c) || c == '.' || c == '%'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool istarts(std::string_view s, size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (lower(s[i + k]) != word[k]) return false;
  return true;
}

// A small cursor over one line for the two line patterns.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool ws() {  // \s+
    size_t b = i;
    while (i < s.size() && is_ws(s[i])) ++i;
    return i > b;
  }
  bool lit(std::string_view t) {
    if (s.substr(i, t.size()) != t) return false;
    i += t.size();
    return true;
  }
  bool digits(size_t n) {
    for (size_t k = 0; k < n; ++k)
      if (i + k >= s.size() || !is_digit(s[i + k])) return false;
    i += n;
    return true;
  }
  // dddd/dd/dd or dd:dd:dd
  bool date(char sep, size_t first) { return digits(first) && lit({&sep, 1}) && digits(2) && lit({&sep, 1}) && digits(2); }
};

std::string stamp_of(std::string_view date, std::string_view clock) {
  std::string out(date);
  for (char& c : out)
    if (c == '/') c = '-';
  out += 'T';
  out.append(clock);
  return out;
}

// The access line; see http::format_access_line.
std::optional<LogEntry> parse_access(std::string_view line) {
  Cursor c{line};
  if (!c.lit(http::kAccessLogTag) || !c.ws()) return std::nullopt;
  size_t d0 = c.i;
  if (!c.date('/', 4)) return std::nullopt;
  std::string_view date = line.substr(d0, c.i - d0);
  if (!c.ws() || !c.lit("-") || !c.ws()) return std::nullopt;
  size_t t0 = c.i;
  if (!c.date(':', 2)) return std::nullopt;
  std::string_view clock = line.substr(t0, c.i - t0);
  if (!c.ws() || !c.lit("|") || !c.ws()) return std::nullopt;
  size_t s0 = c.i;
  while (c.i < line.size() && is_digit(line[c.i])) ++c.i;
  if (c.i == s0) return std::nullopt;
  std::string_view status_text = line.substr(s0, c.i - s0);
  if (!c.ws() || !c.lit("|") || !c.ws()) return std::nullopt;
  // Latency: [\d.]+ then one unit, then white space.
  size_t l0 = c.i;
  while (c.i < line.size() && (is_digit(line[c.i]) || line[c.i] == '.')) ++c.i;
  if (c.i == l0) return std::nullopt;
  bool unit = false;
  for (std::string_view u : {std::string_view("µs"), std::string_view("ms"), std::string_view("s"),
                             std::string_view("m"), std::string_view("h")}) {
    if (line.substr(c.i, u.size()) == u && c.i + u.size() < line.size() && is_ws(line[c.i + u.size()])) {
      c.i += u.size();
      unit = true;
      break;
    }
  }
  if (!unit) return std::nullopt;
  std::string_view latency = line.substr(l0, c.i - l0);
  if (!c.ws() || !c.lit("|") || !c.ws()) return std::nullopt;
  // Address: [\d.]+\S*
  size_t a0 = c.i;
  if (c.i >= line.size() || !(is_digit(line[c.i]) || line[c.i] == '.')) return std::nullopt;
  while (c.i < line.size() && !is_ws(line[c.i])) ++c.i;
  std::string_view ip = line.substr(a0, c.i - a0);
  if (!c.ws() || !c.lit("|") || !c.ws()) return std::nullopt;
  size_t m0 = c.i;
  while (c.i < line.size() && is_word(line[c.i])) ++c.i;
  if (c.i == m0) return std::nullopt;
  std::string_view method = line.substr(m0, c.i - m0);
  if (!c.ws() || !c.lit("\"")) return std::nullopt;
  size_t close = line.find('"', c.i);
  if (close == std::string_view::npos) return std::nullopt;
  LogEntry e;
  e.type = kAccessEntryType;
  e.timestamp = stamp_of(date, clock);
  int status = 0;
  for (char ch : status_text) {
    if (status > 100000000) break;  // far past any status; keeps the sum in range
    status = status * 10 + (ch - '0');
  }
  e.status = status;
  e.latency = latency;
  e.ip = ip;
  e.method = method;
  e.path = line.substr(c.i, close - c.i);
  e.raw = line;
  return e;
}

// ^(\d{4}/\d{2}/\d{2})\s+(\d{2}:\d{2}:\d{2})\s+(.+)
std::optional<LogEntry> parse_standard(std::string_view line) {
  Cursor c{line};
  if (!c.date('/', 4)) return std::nullopt;
  std::string_view date = line.substr(0, c.i);
  if (!c.ws()) return std::nullopt;
  size_t t0 = c.i;
  if (!c.date(':', 2)) return std::nullopt;
  std::string_view clock = line.substr(t0, c.i - t0);
  size_t w0 = c.i;
  if (!c.ws()) return std::nullopt;
  // `.+` needs one character: a run of white space to the end gives back its last one.
  if (c.i == line.size()) {
    if (c.i - w0 < 2) return std::nullopt;
    --c.i;
  }
  LogEntry e;
  e.type = "log";
  e.timestamp = stamp_of(date, clock);
  e.message = line.substr(c.i);
  e.raw = line;
  return e;
}

// Appends the value run of a redacted item and returns where it ends.
size_t skip_value(std::string_view s, size_t j) {
  while (j < s.size() && s[j] != '&' && s[j] != '"' && s[j] != '\'' && s[j] != '#' && !is_ws(s[j])) ++j;
  return j;
}

// JWT shape at i: "eyJ" + [A-Za-z0-9_-]* "." [A-Za-z0-9_-]+ "." [A-Za-z0-9_-]*; its end or 0.
size_t jwt_end(std::string_view s, size_t i) {
  if (s.substr(i, 3) != "eyJ") return 0;
  size_t j = i + 3;
  while (j < s.size() && is_b64url(s[j])) ++j;
  if (j >= s.size() || s[j] != '.') return 0;
  size_t k = ++j;
  while (j < s.size() && is_b64url(s[j])) ++j;
  if (j == k || j >= s.size() || s[j] != '.') return 0;
  ++j;
  while (j < s.size() && is_b64url(s[j])) ++j;
  return j;
}

bool name_is_secret(std::string_view name) {
  std::string low;
  low.reserve(name.size());
  for (size_t k = 0; k < name.size(); ++k) {
    if (name[k] == '%' && k + 2 < name.size()) {
      auto hex = [](char h) -> int {
        if (is_digit(h)) return h - '0';
        h = lower(h);
        return h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
      };
      int hi = hex(name[k + 1]), lo = hex(name[k + 2]);
      if (hi >= 0 && lo >= 0) {
        low += lower(static_cast<char>(hi * 16 + lo));
        k += 2;
        continue;
      }
    }
    low += lower(name[k]);
  }
  return low.find("token") != std::string::npos;
}

}  // namespace

std::optional<LogEntry> ParseLogLine(std::string_view line) {
  bool blank = true;
  for (char c : line)
    if (!is_ws(c) && c != '\v') {
      blank = false;
      break;
    }
  if (blank) return std::nullopt;
  if (auto e = parse_access(line)) return e;
  if (auto e = parse_standard(line)) return e;
  LogEntry e;
  e.type = "raw";
  e.message = line;
  e.raw = line;
  return e;
}

json::object LogEntryJSON(const LogEntry& e) {
  json::object o;
  o["type"] = e.type;
  o["timestamp"] = e.timestamp;
  if (e.status != 0) o["status"] = e.status;
  auto text = [&](std::string_view k, std::string_view v) {
    if (!v.empty()) o[k] = v;
  };
  text("latency", e.latency);
  text("ip", str::trim(e.ip));
  text("method", e.method);
  text("path", e.path);
  text("message", e.message);
  o["raw"] = e.raw;
  if (e.inferred) o["inferred"] = true;
  return o;
}

std::string RedactLogText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '/' && s.substr(i, 4) == "/_t/") {
      size_t j = i + 4;
      while (j < s.size() && s[j] != '/' && s[j] != '?' && s[j] != '"' && !is_ws(s[j])) ++j;
      out += "/_t/";
      if (j > i + 4) out += kRedacted;
      i = j;
      continue;
    }
    const bool word_start = is_name_char(c) && (i == 0 || !is_name_char(s[i - 1]));
    if (!word_start) {
      out += c;
      ++i;
      continue;
    }
    if (size_t j = jwt_end(s, i)) {
      out += kRedacted;
      i = j;
      continue;
    }
    if (istarts(s, i, "sealed:v1:")) {
      size_t j = i + 10;
      while (j < s.size() && (is_b64url(s[j]) || s[j] == '+' || s[j] == '/' || s[j] == '=' || s[j] == '.' ||
                              s[j] == ':'))
        ++j;
      out += kRedacted;
      i = j;
      continue;
    }
    if (istarts(s, i, "bearer") && i + 6 < s.size() && is_ws(s[i + 6])) {
      size_t j = i + 6;
      while (j < s.size() && is_ws(s[j])) ++j;
      size_t k = j;
      while (k < s.size() && !is_ws(s[k]) && s[k] != '"' && s[k] != '\'') ++k;
      out.append(s.substr(i, j - i));
      if (k > j) out += kRedacted;
      i = k;
      continue;
    }
    size_t j = i;
    while (j < s.size() && is_name_char(s[j])) ++j;
    std::string_view name = s.substr(i, j - i);
    out.append(name);
    i = j;
    if (i < s.size() && s[i] == '=' && name_is_secret(name)) {
      out += '=';
      size_t k = skip_value(s, i + 1);
      if (k > i + 1) out += kRedacted;
      i = k;
    }
  }
  return out;
}

Result<TailResult> TailFile(const std::string& path, int n) {
  TailResult r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == 0 || n <= 0) return r;
  constexpr uint64_t kStop = 10ull * 1024 * 1024;
  for (uint64_t window = 64 * 1024;; window *= 2) {
    const uint64_t w = std::min(window, size);
    const uint64_t from = size - w;
    r.buffer.resize(w);
    size_t got = 0;
    while (got < w) {
      ssize_t k = ::pread(fd, r.buffer.data() + got, w - got, static_cast<off_t>(from + got));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return fail(fmt::format("read {}: {}", path, std::strerror(errno)));
      if (k == 0) break;  // the file shrank meanwhile
      got += static_cast<size_t>(k);
    }
    r.buffer.resize(got);
    r.lines.clear();
    std::string_view all(r.buffer.data(), r.buffer.size());
    for (size_t pos = 0;;) {
      size_t nl = all.find('\n', pos);
      if (nl == std::string_view::npos) {
        r.lines.push_back(all.substr(pos));
        break;
      }
      r.lines.push_back(all.substr(pos, nl - pos));
      pos = nl + 1;
    }
    if (!r.lines.empty() && r.lines.back().empty()) r.lines.pop_back();
    if (from > 0 && !r.lines.empty()) r.lines.erase(r.lines.begin());
    if (r.lines.size() >= static_cast<size_t>(n) || w == size || window >= kStop) break;
  }
  if (r.lines.size() > static_cast<size_t>(n)) r.lines.erase(r.lines.begin(), r.lines.end() - n);
  return r;
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool any = false;
    while (i < s.size() && is_digit(s[i])) v = v * 10 + (s[i++] - '0'), any = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && is_digit(s[i])) v += (s[i++] - '0') * scale, scale /= 10, any = true;
    }
    if (!any) return std::nullopt;
    s.remove_prefix(i);
    static constexpr std::pair<std::string_view, long double> kUnits[] = {
        {"ns", 1.0L}, {"us", 1e3L}, {"µs", 1e3L}, {"μs", 1e3L}, {"ms", 1e6L}, {"s", 1e9L}, {"m", 60e9L}, {"h", 3600e9L}};
    size_t ul = 0;
    long double mul = 0;
    for (auto [u, m] : kUnits)
      if (s.starts_with(u) && u.size() > ul) ul = u.size(), mul = m;
    if (ul == 0) return std::nullopt;
    s.remove_prefix(ul);
    total += v * mul;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  }
  auto ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

int AnswerSize(std::string_view lines) {
  std::string_view d = lines;
  bool neg = false;
  if (!d.empty() && (d[0] == '-' || d[0] == '+')) neg = d[0] == '-', d.remove_prefix(1);
  if (d.empty() || d.size() > 18) return 200;
  int64_t v = 0;
  for (char c : d) {
    if (!is_digit(c)) return 200;
    v = v * 10 + (c - '0');
  }
  if (neg || v <= 0) return 200;
  return v > 2000 ? 2000 : static_cast<int>(v);
}

bool LevelKeeps(std::string_view level, const LogEntry& e) {
  if (level.empty() || level == "all") return true;
  if (e.type != kAccessEntryType) return level == "other";
  if (level == "2xx") return e.status >= 200 && e.status <= 299;
  if (level == "4xx") return e.status >= 400 && e.status <= 499;
  if (level == "5xx") return e.status >= 500 && e.status <= 599;
  if (level == "error") return e.status >= 400;
  return level != "other";
}

namespace {

int64_t file_size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// "YYYY-MM-DDTHH:MM:SS" in local time; the last answer is kept (lines share stamps).
class StampClock {
 public:
  std::optional<std::time_t> read(const std::string& stamp) {
    if (stamp == last_) return value_;
    last_ = stamp;
    std::tm tm{};
    if (stamp.size() != 19 || std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon,
                                          &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
      value_.reset();
      return value_;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    value_ = std::mktime(&tm);
    return value_;
  }

 private:
  std::string last_ = "\x01";
  std::optional<std::time_t> value_;
};

struct Kept {
  std::string line;      // redacted
  std::string inferred;  // the earlier line's stamp when this line has none
};

}  // namespace

json::object ListServerLogs(const std::string& path, const LogQuery& q, std::chrono::system_clock::time_point now) {
  const int answer = AnswerSize(q.lines);
  const bool level_on = !q.level.empty() && q.level != "all";
  const int read = (!q.grep.empty() || level_on) ? std::min(answer * 4, 20000) : answer;
  const int64_t size = file_size_of(path);
  auto tail = TailFile(path, read);
  if (!tail) return {{"entries", json::array()}, {"total", 0}, {"file_size", size}};

  std::optional<std::time_t> cutoff;
  if (auto d = ParseDuration(q.since); d && d->count() > 0)
    cutoff = std::chrono::system_clock::to_time_t(now - std::chrono::duration_cast<std::chrono::seconds>(*d));
  const std::string grep = str::lower(q.grep);
  StampClock clock;
  std::string latest;
  std::deque<Kept> kept;
  for (std::string_view raw : tail->lines) {
    std::string line = RedactLogText(raw);
    auto e = ParseLogLine(line);
    if (!e) continue;
    std::string inferred;
    if (!e->timestamp.empty()) {
      latest = e->timestamp;
    } else if (!latest.empty()) {
      inferred = latest;
    }
    if (!grep.empty() && str::lower(line).find(grep) == std::string::npos) continue;
    if (!LevelKeeps(q.level, *e)) continue;
    if (cutoff) {
      const std::string& stamp = inferred.empty() ? e->timestamp : inferred;
      if (!stamp.empty())
        if (auto t = clock.read(stamp); t && *t < *cutoff) continue;
    }
    kept.push_back(Kept{std::move(line), std::move(inferred)});
    if (kept.size() > static_cast<size_t>(answer)) kept.pop_front();
  }
  json::array entries;
  entries.reserve(kept.size());
  for (const Kept& k : kept) {
    auto e = ParseLogLine(k.line);
    if (!k.inferred.empty()) {
      e->timestamp = k.inferred;
      e->inferred = true;
    }
    entries.push_back(LogEntryJSON(*e));
  }
  const auto total = static_cast<int64_t>(entries.size());
  return {{"entries", std::move(entries)},
          {"total", total},
          {"file_size", size},
          {"http_log_enabled", config::http_request_log()},
          {"voice_debug_enabled", config::voice_debug_log()},
          {"latest_entry_at", latest}};
}

json::object LogConfigJSON(const std::string& path) {
  return {{"http_request_log", config::http_request_log()},
          {"voice_debug_log", config::voice_debug_log()},
          {"file_size", file_size_of(path)}};
}

Outcome<bool> UpdateLogConfig(db::Db& db, const Actor& a, std::string_view key, bool value) {
  std::string_view setting;
  void (*apply)(bool) = nullptr;
  if (key == "http_request_log") {
    setting = "log_http_request";
    apply = config::set_http_request_log;
  } else if (key == "voice_debug_log") {
    setting = "log_voice_debug";
    apply = config::set_voice_debug_log;
  } else {
    return std::unexpected(refuse(400, "BAD_REQUEST", "Unknown log config key"));
  }
  const char* text = value ? "true" : "false";
  // Saved first: a switch that could not be stored would silently come back after a restart.
  if (auto st = db::put_server_setting(db, setting, text); !st)
    return std::unexpected(internal(a, "Failed to save log config", st.error()));
  apply(value);
  audit(db, a, "update_log_config", "log_config", key, text);
  return true;
}

Outcome<bool> ClearLogFile(db::Db& db, const Actor& a, const std::string& path) {
  if (auto st = config::clear_log_file(path); !st)
    return std::unexpected(internal(a, "Failed to clear log file", st.error()));
  audit(db, a, "clear_log_file", "log_config", "", "");
  return true;
}

void LoadLogCfgFromDB(db::Db& db) {
  std::vector<std::pair<std::string, std::string>> rows;
  auto st = db.query("SELECT key, value FROM server_settings WHERE key IN ('log_http_request', 'log_voice_debug')",
                     [&](const db::Row& r) { rows.emplace_back(r.text(0), r.text(1)); });
  if (!st) return;
  for (const auto& [key, value] : rows) {
    const bool on = value != "false";
    if (key == "log_http_request")
      config::set_http_request_log(on);
    else
      config::set_voice_debug_log(on);
  }
}

std::string LiveLogPath(std::string_view data_dir) {
  std::string p(data_dir);
  if (!p.empty() && p.back() != '/') p += '/';
  return p + "qiro.log";
}

std::string LogDownloadName(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("qiro-{:04}{:02}{:02}-{:02}{:02}{:02}.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace qirova::admin
