/*
 * Reads and creates the .env file that fills in variables the process environment lacks.
 * read_env_lines() feeds lines one by one to a callback; load_dot_env() parses them and sets what
 * is unset, while read_dot_env() returns the file's own values and leaves the environment alone.
 * Names whose values agree with the file go into one mutex-guarded set for the whole process.
 * ensure_dot_env() writes a first file with a new secret, so it has to run before load_dot_env()
 * for that secret to take effect in the same start.
 */
#include "config/dotenv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/encoding.h"
#include "config/config.h"
#include "config/filelog.h"
#include "config/secret.h"

namespace qirova::config {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

struct LoadedKeys {
  std::mutex mu;
  std::set<std::string> keys;
};
// A static inside the function is built at first use, so code that runs early can record a key
// too.
LoadedKeys& loaded_keys() {
  static LoadedKeys k;
  return k;
}

// A "#" outside quotes starts a comment, blank before it or not. No escapes.
std::string_view strip_inline_comment(std::string_view v) {
  // Each quote kind is ignored inside the other, so in "it's #1" # note the cut falls at the
  // second "#". A quote that is never closed keeps the rest of the line, "#" included.
  bool in_single = false, in_double = false;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"' && !in_single) in_double = !in_double;
    else if (c == '\'' && !in_double) in_single = !in_single;
    else if (c == '#' && !in_single && !in_double) return v.substr(0, i);
  }
  return v;
}

std::string utc_now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

// Gives false only for a file that isn't there, true once it was read, also when fn stopped early
// or a line was too long, and an error otherwise. fn gets the lines without their line ends, blank
// lines included.
Result<bool> read_env_lines(std::string_view path, const std::function<bool(std::string_view)>& fn) {
  const std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    struct stat st {};
    // A link whose target is missing is no missing file: the settings it should hold are.
    if (e == ENOENT && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(p, ec);
      return fail(fmt::format("open {}: it is a link to {}, which does not exist", p,
                              ec ? std::string("a missing file") : target.string()));
    }
    if (e == ENOENT) return false;
    return fail(fmt::format("open {}: {}", p, std::strerror(e)));
  }
  // Kept outside the read loop because a line may span two reads of the buffer.
  std::string line;
  char buf[16 * 1024];
  auto emit = [&](std::string& l) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    return fn(l);
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // a directory named .env, an I/O error
      int e = errno;
      ::close(fd);
      return fail(fmt::format("read {}: {}", p, std::strerror(e)));
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (!emit(line)) {
          ::close(fd);
          return true;
        }
        line.clear();
        continue;
      }
      line += buf[i];
      if (line.size() >= kMaxLine) {  // over-long line: stop here, keep what came before
        ::close(fd);
        return true;
      }
    }
  }
  ::close(fd);
  // A last line without a newline still counts.
  if (!line.empty()) emit(line);
  return true;
}

std::optional<DotEnvEntry> parse_dot_env_line(std::string_view raw) {
  std::string_view line = str::trim(raw);
  if (line.empty() || line.front() == '#') return std::nullopt;
  // The first "=" splits, so a value may hold more of them: A=b=c gives key A and value b=c.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  DotEnvEntry e;
  e.key = std::string(str::trim(line.substr(0, eq)));
  // The comment is cut first, while the quotes still protect a "#", and only then do the quotes
  // go: "a # b" # note becomes a # b.
  std::string_view v = str::trim(strip_inline_comment(line.substr(eq + 1)));
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\''))) {
    v = v.substr(1, v.size() - 2);
  }
  e.value = std::string(v);
  return e;
}

// A read error is dropped, so the map then holds just the entries read before it, none if the file
// could not be opened. First-wins matches load_dot_env(), where a second A= line finds A already
// set.
std::map<std::string, std::string> read_dot_env(std::string_view path) {
  std::map<std::string, std::string> out;
  (void)read_env_lines(path, [&](std::string_view l) {
    if (auto e = parse_dot_env_line(l)) out.emplace(e->key, e->value);  // first occurrence wins
    return true;
  });
  return out;
}

Status load_dot_env(std::string_view path) {
  int count = 0;
  auto read = read_env_lines(path, [&](std::string_view l) {
    auto e = parse_dot_env_line(l);
    // A nameless entry or one the environment cannot hold is skipped.
    if (!e || e->key.empty() || e->key.find('=') != std::string::npos || e->key.find('\0') != std::string::npos)
      return true;
    const char* cur = std::getenv(e->key.c_str());
    // Only an unset variable is filled: one that is set, even to empty text, wins over the file.
    if (!cur) {
      if (::setenv(e->key.c_str(), e->value.c_str(), 1) == 0) {
        ++count;
        record_dot_env_key(e->key);
      }
    } else if (e->value == cur) {
      // Also reached on a repeated load, where the first one set the value. A variable with a
      // different value is not recorded, since the file did not supply it.
      record_dot_env_key(e->key);
    }
    return true;
  });
  if (!read) return fail(read.error());
  if (count > 0) plain_log(fmt::format("Loaded {} env vars from {}", count, path));
  return {};
}

void record_dot_env_key(std::string_view key) {
  auto& k = loaded_keys();
  std::lock_guard lk(k.mu);
  k.keys.emplace(key);
}

// The copy is made while the lock is held, so later records can't change the caller's list.
std::vector<std::string> dot_env_loaded_keys() {
  auto& k = loaded_keys();
  std::lock_guard lk(k.mu);
  return {k.keys.begin(), k.keys.end()};  // std::set<std::string> orders by bytes
}

// Only PORT, TLS_PORT and JWT_SECRET are live lines; the other settings are commented out and left
// to their defaults. The port numbers here repeat those in load(), so change both together.
std::string dot_env_template(std::string_view generated_at, std::string_view marker_line, std::string_view secret) {
  const std::string rule = "# " + std::string(60, '=');
  std::string t;
  t += rule + "\n";
  t += "#  Qirova Environment Configuration\n";
  t += fmt::format("#  Auto-generated on {}\n", generated_at);
  t += rule + "\n";
  t += "\n";
  t += "# --- Network ---\n";
  t += "PORT=8080\n";
  t += "TLS_PORT=8443\n";
  t += "\n";
  t += "# --- TLS (Let's Encrypt auto certificate) ---\n";
  t += "# TLS_AUTO=true\n";
  t += "# ACME_DOMAIN=chat.example.com\n";
  t += "\n";
  t += "# --- TLS (manual certificate) ---\n";
  t += "# TLS_CERT=data/your-cert.crt\n";
  t += "# TLS_KEY=data/your-cert.key\n";
  t += "\n";
  t += "# --- Authentication ---\n";
  t += "# JWT_SECRET is required and managed by the server: it was generated at the first\n";
  t += "# start, and it is replaced automatically when it is empty, the development\n";
  t += "# placeholder, shorter than 32 characters or a known weak or placeholder value.\n";
  t += "# To pin a value of your own, use a random text of 32 or more characters,\n";
  t += "# for example the output of: openssl rand -base64 32\n";
  t += "# ALLOW_DEV_SECRET=true switches the replacement off (local development only).\n";
  t += marker_line;
  t += "\n";
  t += "JWT_SECRET=";
  // Written without quotes, so the secret must not hold a "#" or blanks at its ends:
  // parse_dot_env_line() would cut them off when the file is read back.
  t += secret;
  t += "\n";
  t += "# JWT_EXPIRY_HOURS=168\n";
  t += "\n";
  t += "# --- Data ---\n";
  t += "# DATA_DIR=data\n";
  t += "# DB_PATH=data/qiro.db\n";
  t += "\n";
  t += "# --- 訊息 Cache ---\n";
  t += "# 每個頻道在記憶體中保留最近的訊息；快取的頻道數有上限，超過時先淘汰最久未使用的頻道。\n";
  t += "# 小型社群（少於 50 個頻道）：使用預設值即可。\n";
  t += "# 中型社群（50 至 256 個頻道）：使用預設值，或將頻道數設為 512。\n";
  t += "# 大型社群（超過 256 個頻道）：將頻道數設為 1024，並留意記憶體用量。\n";
  // By this formula the defaults come to 256 × 200 × 2 KB, about 100 MB at most.
  t += "# 記憶體用量最多約為 頻道數 × 訊息數 × 約 2 KB，每個頻道在第一次寫入時才配置。\n";
  t += "# 範圍：頻道數 16 至 4096（預設 256），每頻道訊息數 50 至 2000（預設 200）；\n";
  t += "# 超出範圍的值會回到預設值。\n";
  t += "# MSG_CACHE_MAX_CHANNELS=256\n";
  t += "# MSG_CACHE_MSGS_PER_CHANNEL=200\n";
  t += "\n";
  t += "# --- Admin ---\n";
  t += "# OWNER_USERNAME names the account that owns this server.\n";
  t += "# Leave it unset on a normal installation: the first account to register\n";
  t += "# becomes the owner.\n";
  t += "# When set, it is applied at every start: that account becomes the only owner\n";
  t += "# and every other owner is demoted to admin.\n";
  t += "# A name that matches no account makes the server refuse to start.\n";
  t += "# Remove it once ownership is settled; ownership then stays as it is.\n";
  t += "# Without it, the earliest registered account is promoted only when no owner\n";
  t += "# exists at all and that account is a regular member.\n";
  t += "# Example:\n";
  t += "# OWNER_USERNAME=admin\n";
  return t;
}

// Best effort: a failure is logged as a warning and not passed to the caller.
void ensure_dot_env(std::string_view path_in) {
  const std::string path(path_in);
  struct stat st {};
  // Something there (a link, even one to nothing), or a path this user may not look into:
  // the loader reports what it can't read.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return;
  std::string parent = std::filesystem::path(path).parent_path().string();
  // A bare ".env" has no parent part, so there is no directory to make.
  if (!parent.empty()) {
    if (auto r = make_dirs(parent, 0755); !r) {
      plain_log(fmt::format("Warning: cannot create directory for .env: {}", r.error().message));
      return;
    }
  }
  auto secret = generate_jwt_secret();
  if (!secret) {
    plain_log(fmt::format("Warning: cannot generate JWT secret: {}", secret.error().message));
    return;
  }
  // The marker line and the JWT_SECRET line are made from the same secret; changing one alone
  // would part them.
  std::string text = dot_env_template(utc_now_text(), secret_marker_line("auto_generated", *secret), *secret);
  if (auto r = write_private_file(path, text); !r) {
    plain_log(fmt::format("Warning: cannot write .env file: {}", r.error().message));
    return;
  }
  plain_log(fmt::format("Generated default .env at {} (JWT_SECRET auto-generated)", path));
}

}  // namespace qirova::config
