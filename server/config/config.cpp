/*
 * Turns the process environment into one Config record and does the file work start-up needs
 * around it: making directories, renaming an older database, writing owner-only files. load()
 * passes each variable through a small helper that picks the value or its default; a bad port is
 * the one input that makes it fail. Fields build on earlier ones, so the data directory is read
 * before the database path. Making directories and moving the database count work already done as
 * success, so both can be repeated.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/encoding.h"
#include "config/filelog.h"

namespace fs = std::filesystem;

namespace qirova::config {
namespace {

// Unset, empty and unparsable text all end in def: "1.5" for JWT_EXPIRY_HOURS gives 168. The range
// is left to the caller, so "-5" comes back as -5.
int64_t int_or(const char* name, int64_t def) {
  auto v = str::to_int(env_value(name));
  return v ? *v : def;
}

// A port variable: unset or empty gives the default; anything else must be a port number or
// the start stops naming the variable (a typo such as "8O80" would otherwise serve on the
// default port without a word). 0 lets the system pick a free port, as the tests do.
Result<int> port_or(const char* name, int def) {
  const std::string text = env_value(name);
  if (text.empty()) return def;
  auto v = str::to_int(text);
  // The range is tested on the 64-bit value before the cast, as 99999999999 would not fit an int.
  // The text is not trimmed, so "80 " is refused too.
  if (!v || *v < 0 || *v > 65535)
    return fail(name, fmt::format("{} {:?} is not a port number: give a whole number from 1 to 65535", name, text));
  return static_cast<int>(*v);
}

std::string text_or(const char* name, std::string_view def) {
  std::string v = env_value(name);
  return v.empty() ? std::string(def) : v;
}

// lstat looks at the name itself, so a link whose target is missing still counts as there; a
// dangling qiro.db link thus holds back the legacy move.
bool exists_path(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> env_get(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

std::string dev_secret() { return text_or("DEV_JWT_SECRET", kBuiltinDevSecret); }

std::string join_path(std::string_view dir, std::string_view name) {
  // Cleaning works on the text alone, without asking the disk. An absolute name replaces dir, as
  // the path operator does. The loop drops a trailing "/" but keeps the root "/".
  std::string s = (fs::path(dir) / fs::path(name)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string Config::data_path(std::string_view name) const { return join_path(data_dir, name); }

std::string absolute_path(std::string_view path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) abs = fs::path(path);
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string port_in_use(std::string_view variable, int port, std::string_view cause) {
  return fmt::format("{} {} is in use ({})", variable, port, cause);
}

std::string port_not_permitted(std::string_view variable, int port, std::string_view cause) {
  return fmt::format(
      "{} {} may not be bound by this user ({}): ports below 1024 need CAP_NET_BIND_SERVICE, given by "
      "AmbientCapabilities=CAP_NET_BIND_SERVICE in the service unit or by `sudo setcap "
      "cap_net_bind_service=+ep` on the binary (ignored under NoNewPrivileges=yes: a unit that relies on it needs "
      "NoNewPrivileges=no; README, \"Running as a service\"), or choose a port above 1023",
      variable, port, cause);
}

// Both halves matter: once qiro.db exists, zelto.db is left alone, so an older database can't
// replace the current one.
bool legacy_database_pending(std::string_view data_dir) {
  return !exists_path(join_path(data_dir, "qiro.db")) && exists_path(join_path(data_dir, "zelto.db"));
}

Status move_legacy_database(std::string_view data_dir) {
  if (!legacy_database_pending(data_dir)) return {};
  const std::string target = join_path(data_dir, "qiro.db");
  const std::string legacy = join_path(data_dir, "zelto.db");
  plain_log(fmt::format("Migrating: renaming {} \u2192 {}", legacy, target));
  // The write-ahead log may hold committed pages not yet in the main file: it moves
  // first, so a failure part-way leaves the main file where the next start finds it.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string from = legacy + suffix;
    // A missing companion is normal. After a run that failed between the renames, zelto.db-wal is
    // already gone, and this skip lets the next run finish with the main file.
    if (!exists_path(from)) continue;
    std::string to = target + suffix;
    if (::rename(from.c_str(), to.c_str()) != 0)
      return fail(fmt::format("rename {} to {}: {}", from, to, std::strerror(errno)));
  }
  if (::rename(legacy.c_str(), target.c_str()) != 0)
    return fail(fmt::format("rename {} to {}: {}", legacy, target, std::strerror(errno)));
  return {};
}

Result<Config> load() {
  Config c;
  c.data_dir = text_or("DATA_DIR", "data");
  auto port = port_or("PORT", 8080);
  if (!port) return fail(port.error());
  c.port = *port;
  auto tls_port = port_or("TLS_PORT", 8443);
  if (!tls_port) return fail(tls_port.error());
  c.tls_port = *tls_port;
  c.db_path = text_or("DB_PATH", c.data_path("qiro.db"));
  // JWT_SECRET comes first, then DEV_JWT_SECRET, then kBuiltinDevSecret.
  c.jwt_secret = text_or("JWT_SECRET", dev_secret());
  c.jwt_expiry_hours = int_or("JWT_EXPIRY_HOURS", 168);
  c.access_token_expiry_minutes = int_or("ACCESS_TOKEN_EXPIRY_MINUTES", 60);
  // A lifetime below 1 goes back to the default, not up to 1: "0" becomes 60.
  if (c.access_token_expiry_minutes < 1) c.access_token_expiry_minutes = 60;
  c.refresh_token_expiry_days = int_or("REFRESH_TOKEN_EXPIRY_DAYS", 30);
  if (c.refresh_token_expiry_days < 1) c.refresh_token_expiry_days = 30;
  c.tls_cert = env_value("TLS_CERT");
  c.tls_key = env_value("TLS_KEY");
  {
    std::string v = env_value("TLS_AUTO");
    // On unless switched off: "false" in any case or "0" does that, while "no" leaves it on.
    // EMAIL_ENABLED below works the other way round and needs "true" or "1".
    c.tls_auto = !(str::iequals(v, "false") || v == "0");
  }
  c.acme_domain = env_value("ACME_DOMAIN");
  if (auto v = env_value("ACME_DIRECTORY_URL"); !v.empty()) c.acme_directory_url = v;
  c.acme_ca_file = env_value("ACME_CA_FILE");
  if (auto v = int_or("MAX_UNFINISHED_PER_IP", 64); v > 0) c.max_unfinished_per_ip = size_t(v);
  if (auto v = int_or("MAX_TLS_PER_IP", 1024); v > 0) c.max_tls_per_ip = size_t(v);
  c.hub_disabled = str::iequals(str::trim(env_value("QIRO_HUB")), "off");
  c.owner_username = env_value("OWNER_USERNAME");
  c.turn_url = env_value("TURN_URL");
  c.turn_username = env_value("TURN_USERNAME");
  c.turn_credential = env_value("TURN_CREDENTIAL");
  {
    std::string v = env_value("EMAIL_ENABLED");
    c.email_enabled = str::iequals(v, "true") || v == "1";
    c.smtp_ca_file = env_value("SMTP_CA_FILE");
  }
  c.dovezuzir_base_url = text_or("DOVEZUZIR_BASE_URL", kDefaultDovezuzirBaseURL);
  while (!c.dovezuzir_base_url.empty() && c.dovezuzir_base_url.back() == '/') c.dovezuzir_base_url.pop_back();
  // env_get() is needed because set-but-empty has its own meaning here: it gives an empty list,
  // while an unset variable gives the two loopback addresses. Blank items between commas are
  // dropped.
  if (auto v = env_get("TRUSTED_PROXIES")) {
    for (auto item : str::split(*v, ',')) {
      auto t = str::trim(item);
      if (!t.empty()) c.trusted_proxies.emplace_back(t);
    }
  } else {
    c.trusted_proxies = {"127.0.0.1", "::1"};
  }
  return c;
}

// Recursion makes the parents first: for a/b/c with only a present, the call for c calls itself
// for a/b, which makes b. An empty path succeeds and makes nothing.
Status make_dirs(std::string_view path, unsigned mode) {
  std::string p(path);
  if (p.empty()) return {};
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(fmt::format("mkdir {}: not a directory", p));
  }
  std::string parent = fs::path(p).lexically_normal().parent_path().string();
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  if (!parent.empty() && parent != p)
    if (auto r = make_dirs(parent, mode); !r) return r;
  // EEXIST is no failure, since another process may have made the directory meanwhile; the stat
  // below then makes sure the name is a directory and not a file.
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return fail(fmt::format("mkdir {}: {}", p, std::strerror(errno)));
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(fmt::format("mkdir {}: not a directory", p));
  return {};
}

Status write_private_file(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  // The file holds the signing secret: owner-only, also when it already existed.
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return fail(fmt::format("chmod {}: {}", path, std::strerror(e)));
  }
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped. An
    // interrupted call is retried, and a result of 0 becomes EIO so that the loop can't spin.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(fmt::format("write {}: {}", path, std::strerror(e)));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return fail(fmt::format("close {}: {}", path, std::strerror(errno)));
  return {};
}

Status ensure_data_dir(const Config& c) {
  if (auto st = make_dirs(c.data_dir, 0755); !st)
    return fail(fmt::format("failed to create data directory {:?}: {}", c.data_dir, st.error().message));
  plain_log(fmt::format("Data directory: {}/", absolute_path(c.data_dir)));
  return {};
}

}  // namespace qirova::config
