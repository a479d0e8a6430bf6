// Start-up and shutdown of the real binary in a fresh working directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <boost/json/parse.hpp>

#include "testutil/process.h"
#include "testutil/wait.h"

using namespace std::chrono_literals;
using namespace qirova::testutil;
namespace fs = std::filesystem;

namespace {

const std::string kProtocolLine = "\u2551  Protocol: B3";

std::unique_ptr<Process> start_server(const TempDir& dir, Env extra = {}) {
  Env env = base_env();
  env["PORT"] = "0";  // the environment wins over the PORT=8080 of data/.env; 8080 may be taken
  for (auto& [k, v] : extra) env[k] = v;
  auto p = Process::start({.cwd = dir.path(), .env = env});
  EXPECT_TRUE(p) << (p ? "" : p.error().message);
  return p ? std::move(*p) : nullptr;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

size_t columns(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

void stop_gracefully(Process& p) {
  ASSERT_TRUE(p.signal(SIGTERM));
  auto st = p.wait_exit(60s);
  ASSERT_TRUE(st) << "no exit within 60 s";
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0) << p.err();
}

// Runs the server as another user than root (whom no permission stops): through setpriv as
// nobody, with the working directory and data/ theirs. False when that is impossible.
bool unprivileged(ProcessOptions& po, const TempDir& dir) {
  if (::geteuid() != 0) return true;
  if (!fs::exists("/usr/bin/setpriv")) return false;
  if (::chown(dir.path().c_str(), 65534, 65534) != 0) return false;
  if (fs::exists(dir / "data") && ::chown((dir / "data").c_str(), 65534, 65534) != 0) return false;
  po.exe = "/usr/bin/setpriv";
  po.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", qirova_bin()};
  return true;
}

}  // namespace

TEST(Startup, FirstStartWritesDotEnvLogsToBothTargetsAndStopsOnSigterm) {
  TempDir dir;
  auto p = start_server(dir);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait_for(kProtocolLine, kPatience, Stream::Out)) << p->out() << p->err();

  // .env: private, three active lines, marker right above the secret.
  const fs::path env_path = dir / "data/.env";
  EXPECT_EQ(mode_of(env_path), 0600u);
  auto env_lines = lines_of(read_file(env_path));
  std::vector<std::string> active;
  std::string secret, above_secret;
  for (size_t i = 0; i < env_lines.size(); ++i) {
    const auto& l = env_lines[i];
    if (l.empty() || l[0] == '#') continue;
    active.push_back(l);
    if (l.starts_with("JWT_SECRET=")) {
      secret = l.substr(11);
      above_secret = i > 0 ? env_lines[i - 1] : "";
    }
  }
  ASSERT_EQ(active.size(), 3u);
  EXPECT_EQ(active[0], "PORT=8080");
  EXPECT_EQ(active[1], "TLS_PORT=8443");
  EXPECT_EQ(secret.size(), 48u);
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_TRUE(above_secret.starts_with("# qiro-secret-origin: auto_generated ")) << above_secret;
  EXPECT_EQ(above_secret.size(), 37u + 12u) << above_secret;  // the prefix, then a 12-character fingerprint
  EXPECT_TRUE(contains(p->err(), "Generated default .env at data/.env (JWT_SECRET auto-generated)"));
  EXPECT_FALSE(contains(p->err(), "[security]"));  // a fresh secret is strong

  // Banner: 64 columns, on standard output and in the log file.
  auto out_lines = lines_of(p->out());
  auto it = std::find_if(out_lines.begin(), out_lines.end(), [](auto& l) { return l.starts_with("\u2554"); });
  ASSERT_NE(it, out_lines.end());
  ASSERT_GE(out_lines.end() - it, 6);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(columns(it[i]), 64u) << it[i];
  EXPECT_TRUE(it[1].starts_with("\u2551  Qirova Torvane B2.6.62 "));
  EXPECT_TRUE(it[2].starts_with(kProtocolLine + " "));
  EXPECT_TRUE(it[1].ends_with(" \u2551") && it[2].ends_with(" \u2551"));
  EXPECT_TRUE(it[3].starts_with("\u255a") && it[3].ends_with("\u255d"));
  EXPECT_EQ(it[4], "");
  EXPECT_TRUE(it[5].starts_with("https://"));

  // Log file: starts with the file logger's own line, a plain "YYYY/MM/DD HH:MM:SS " line
  // (written before the structured logger exists), then carries what stdout carries.
  const fs::path log_path = dir / "data/qiro.log";
  auto log_lines = lines_of(read_file(log_path));
  ASSERT_FALSE(log_lines.empty());
  ASSERT_GT(log_lines[0].size(), 20u);
  EXPECT_EQ(log_lines[0].substr(0, 20).find_first_not_of("0123456789/: "), std::string::npos) << log_lines[0];
  EXPECT_EQ(log_lines[0].substr(4, 1) + log_lines[0].substr(7, 1) + log_lines[0].substr(10, 1) +
                log_lines[0].substr(13, 1) + log_lines[0].substr(16, 1) + log_lines[0].substr(19, 1),
            "// :: ");
  EXPECT_EQ(log_lines[0].substr(20),
            "[log] file logger active: path=data/qiro.log maxSize=50MB maxBackups=5 maxAge=30d compress=true");
  EXPECT_TRUE(contains(read_file(log_path), kProtocolLine));
  EXPECT_TRUE(contains(p->out(), "\"msg\":\"[email] disabled\""));  // JSON records by default
  EXPECT_TRUE(contains(read_file(log_path), "\"msg\":\"[email] disabled\""));
  EXPECT_TRUE(fs::is_directory(dir / "data/qiroPages"));

  stop_gracefully(*p);
  EXPECT_TRUE(contains(p->out(), "\"msg\":\"received signal, shutting down\""));
  EXPECT_TRUE(contains(p->out(), "\"signal\":\"terminated\""));
  EXPECT_TRUE(contains(p->out(), "\"msg\":\"server exited gracefully\""));
  EXPECT_TRUE(contains(read_file(log_path), "server exited gracefully"));

  // A second start keeps the file and its secret.
  const std::string before = read_file(env_path);
  auto again = start_server(dir);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->wait_for(kProtocolLine, kPatience, Stream::Out)) << again->err();
  EXPECT_EQ(read_file(env_path), before);
  EXPECT_FALSE(contains(again->err(), "Generated default .env"));
  stop_gracefully(*again);
}

// A data/.env that is there but cannot be read stops the start with one error naming the
// file and the cause, also when JWT_SECRET comes from the environment (its PORT, TLS_AUTO or
// TRUSTED_PROXIES would be dropped without a word otherwise), and a link to a missing file is
// no missing file. The refusal is a JSON record like every other one. As root, whom no mode
// stops, the server runs under another user through setpriv.
TEST(Startup, DotEnvThatCannotBeReadStopsTheStartNamingIt) {
  enum class Kind { Unreadable, Directory, Dangling };
  struct Case {
    std::string name;
    Kind kind;
    std::string cause;
  } cases[] = {{"unreadable", Kind::Unreadable, "open data/.env: Permission denied"},
               {"directory", Kind::Directory, "read data/.env: Is a directory"},
               {"dangling link", Kind::Dangling, "open data/.env: it is a link to settings.env, which does not exist"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "data");
    ProcessOptions po{.cwd = dir.path(), .env = base_env()};
    po.env["PORT"] = "0";
    po.env.erase("LOG_FORMAT");
    // A dangling link without a secret in the environment was taken for a missing file, and the
    // start then failed on the development secret instead.
    if (c.kind != Kind::Dangling) po.env["JWT_SECRET"] = "9c1e3b7a2f6d4e8b0a5c7f1d3e9b2a6c4f8d0e7b";
    if (c.kind == Kind::Directory) {
      fs::create_directories(dir / "data/.env");
    } else if (c.kind == Kind::Dangling) {
      fs::create_symlink("settings.env", dir / "data/.env");
    } else {
      std::ofstream(dir / "data/.env") << "PORT=0\nTLS_AUTO=false\n";
      fs::permissions(dir / "data/.env", fs::perms::none);
      // The file stays root's with no permission bits.
      if (!unprivileged(po, dir)) GTEST_SKIP() << "running as root and no setpriv to drop to another user";
    }
    auto p = Process::start(po);
    ASSERT_TRUE(p) << p.error().message;
    auto st = (*p)->wait_exit(kPatience);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 1) << (*p)->err();
    const std::string err = (*p)->err();
    EXPECT_TRUE(contains(err, R"("level":"ERROR","msg":"refusing to start: data/.env cannot be read")")) << err;
    EXPECT_TRUE(contains(err, c.cause)) << err;
    EXPECT_FALSE(contains(err, "JWT_SECRET")) << err;  // the cause, not a consequence of it
    EXPECT_FALSE(fs::exists(dir / "data/qiro.db"));
    EXPECT_FALSE(fs::exists(dir / "data/settings.env"));  // nothing written through the link
  }
}

// A port below 1024 without the privilege to bind it: the error names the variable and the
// README's remedies.
TEST(Startup, PortRefusedForPrivilegeNamesTheVariableAndTheRemedy) {
  int unprivileged_start = 1024;
  std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> unprivileged_start;
  if (unprivileged_start <= 80) GTEST_SKIP() << "this kernel lets every user bind port 80";
  TempDir dir;
  fs::create_directories(dir / "data");
  ProcessOptions po{.cwd = dir.path(), .env = base_env()};
  po.env["PORT"] = "80";
  po.env["TLS_AUTO"] = "false";
  if (!unprivileged(po, dir)) GTEST_SKIP() << "running as root and no setpriv to drop to another user";
  auto p = Process::start(po);
  ASSERT_TRUE(p) << p.error().message;
  auto st = (*p)->wait_exit(kPatience);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1);
  const std::string out = (*p)->out() + (*p)->err();
  EXPECT_TRUE(contains(out, "PORT 80 may not be bound by this user")) << out;
  EXPECT_TRUE(contains(out, "AmbientCapabilities=CAP_NET_BIND_SERVICE")) << out;
  EXPECT_TRUE(contains(out, "setcap cap_net_bind_service=+ep")) << out;
  EXPECT_TRUE(contains(out, "NoNewPrivileges=no")) << out;  // file capabilities are ignored without it
}

// The media port likewise: the server serves on without voice, and the record names
// VOICE_UDP_PORT and the remedy instead of a bare "Permission denied".
TEST(Startup, VoicePortRefusedForPrivilegeNamesTheVariable) {
  int unprivileged_start = 1024;
  std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> unprivileged_start;
  if (unprivileged_start <= 1023) GTEST_SKIP() << "this kernel lets every user bind port 1023";
  TempDir dir;
  fs::create_directories(dir / "data");
  ProcessOptions po{.cwd = dir.path(), .env = base_env()};
  po.env["PORT"] = "0";
  po.env["VOICE_UDP_PORT"] = "1023";
  if (!unprivileged(po, dir)) GTEST_SKIP() << "running as root and no setpriv to drop to another user";
  auto p = Process::start(po);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_TRUE((*p)->wait_for("VOICE_UDP_PORT 1023 may not be bound by this user", kPatience)) << (*p)->out();
  EXPECT_TRUE((*p)->wait_for("server listening", kPatience)) << (*p)->out();
  const std::string out = (*p)->out();
  EXPECT_TRUE(contains(out, "AmbientCapabilities=CAP_NET_BIND_SERVICE")) << out;
}

// A port variable that is not a port number stops the start naming it, instead of serving
// on the default port.
TEST(Startup, PortThatIsNoNumberStopsTheStart) {
  TempDir dir;
  auto p = start_server(dir, {{"PORT", "8O80"}});
  ASSERT_TRUE(p);
  auto st = p->wait_exit(kPatience);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 1);
  EXPECT_TRUE(contains(p->err(), R"("msg":"refusing to start: PORT \"8O80\" is not a port number)")) << p->err();
  EXPECT_TRUE(contains(p->err(), R"(PORT \"8O80\" is not a port number: give a whole number from 1 to 65535)"))
      << p->err();
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST(Startup, WeakSecretFromEnvironmentIsRefusedBeforeTouchingData) {
  TempDir dir;
  auto p = start_server(dir, {{"JWT_SECRET", "short"}, {"DATA_DIR", "store"}});
  ASSERT_TRUE(p);
  auto st = p->wait_exit(kPatience);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 1);
  EXPECT_TRUE(contains(p->err(), "[security] refusing to start: invalid JWT_SECRET (generate one with"));
  EXPECT_TRUE(contains(p->err(), "weak JWT_SECRET (too_short) is supplied by the process environment"));
  EXPECT_FALSE(fs::exists(dir / "store"));
  EXPECT_FALSE(fs::exists(dir / "data/qiro.log"));
  EXPECT_FALSE(fs::exists(dir / "data/qiro.db"));
  EXPECT_EQ(p->out(), "");
}

TEST(Startup, DevSecretAllowedStartsWithWarningAndSecondSignalChangesNothing) {
  TempDir dir;
  auto p = start_server(dir, {{"JWT_SECRET", "short"}, {"ALLOW_DEV_SECRET", "TRUE"}, {"LOG_FORMAT", "text"}});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait_for(kProtocolLine, kPatience, Stream::Out)) << p->err();
  EXPECT_TRUE(contains(p->err(), "[security] WARNING: weak JWT_SECRET (too_short) but ALLOW_DEV_SECRET=true"));
  EXPECT_TRUE(contains(p->out(), "msg=\"[email] disabled\""));  // text records
  ASSERT_TRUE(p->signal(SIGINT));
  p->signal(SIGTERM);
  auto st = p->wait_exit(kPatience);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
  EXPECT_TRUE(contains(p->out(), "signal=interrupt"));
  EXPECT_TRUE(contains(p->out(), "server exited gracefully"));
}

TEST(Startup, WeakSecretInCrlfDotEnvIsRotatedInPlace) {
  TempDir dir;
  fs::create_directories(dir / "data");
  {
    std::ofstream f(dir / "data/.env", std::ios::binary);
    f << "# mine\r\nPORT=8080\r\n# qiro-secret-origin: auto_generated 000000000000\r\nJWT_SECRET=changeme\r\n"
         "TLS_PORT=8443\r\n";
  }
  ::chmod((dir / "data/.env").c_str(), 0644);
  auto p = start_server(dir);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait_for(kProtocolLine, kPatience, Stream::Out)) << p->err();
  EXPECT_TRUE(contains(p->err(), "[security] JWT_SECRET auto-rotated (reason=blacklist); new value written to "
                                 "data/.env \u2014 existing sessions invalidated"));
  const std::string text = read_file(dir / "data/.env");
  EXPECT_EQ(mode_of(dir / "data/.env"), 0600u);
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 5u) << text;
  for (auto& l : lines) EXPECT_TRUE(l.ends_with("\r")) << l;
  EXPECT_EQ(lines[0], "# mine\r");
  EXPECT_EQ(lines[1], "PORT=8080\r");
  EXPECT_TRUE(lines[2].starts_with("# qiro-secret-origin: auto_rotated ")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("JWT_SECRET=") && lines[3].size() == 11 + 48 + 1) << lines[3];
  EXPECT_EQ(lines[4], "TLS_PORT=8443\r");
  ASSERT_TRUE(p->wait_for("server listening", kPatience, Stream::Out)) << p->err();
  EXPECT_TRUE(contains(p->out(), "[integrity] checksum initialized on rotation boot"));
  stop_gracefully(*p);

  // The database was keyed with the new secret, so the configuration was read again
  // after the rotation: a start with the secret now in data/.env finds it intact.
  auto again = start_server(dir);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->wait_for("server listening", kPatience, Stream::Out)) << again->err();
  EXPECT_FALSE(contains(again->out(), "checksum mismatch")) << again->out();
  EXPECT_FALSE(contains(again->err(), "auto-rotated"));
  EXPECT_EQ(read_file(dir / "data/.env"), text);
  stop_gracefully(*again);
}

// A start in an empty working directory says so in one WARN record naming the absolute data
// directory and the owner rule; in the default mode every record is JSON, on standard error
// before the file logger too, and what is not a record is the banner, a plain line written
// before the structured logger, or an access line.
TEST(Startup, NewServerIsAnnouncedAndEveryRecordIsJson) {
  TempDir dir;
  auto p = start_server(dir);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait_for("server listening", kPatience, Stream::Out)) << p->out() << p->err();
  const std::string data = (fs::canonical(dir.path()) / "data").string();

  auto records_with = [](const std::string& text, const std::string& needle) {
    std::vector<boost::json::object> out;
    for (auto& l : lines_of(text))
      if (contains(l, needle)) out.push_back(boost::json::parse(l).as_object());
    return out;
  };
  auto fresh = records_with(p->out(), "starting a new, empty server");
  ASSERT_EQ(fresh.size(), 1u) << p->out();
  EXPECT_EQ(fresh[0].at("level"), "WARN");
  EXPECT_EQ(fresh[0].at("data_dir"), data.c_str());
  EXPECT_TRUE(contains(std::string(fresh[0].at("msg").as_string()), "starting a new, empty server in " + data + ":"));
  EXPECT_TRUE(contains(std::string(fresh[0].at("msg").as_string()),
                       "the first account to sign up becomes the owner unless OWNER_USERNAME is set"));
  auto listening = records_with(p->out(), "\"msg\":\"server listening\"");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0].at("data_dir"), data.c_str());
  EXPECT_TRUE(contains(p->err(), "Data directory: " + data + "/"));
  // The legal gate's record comes before the file logger, on standard error: JSON as well.
  EXPECT_EQ(records_with(p->err(), "[legal] gate armed").size(), 1u) << p->err();

  auto plain = [](const std::string& l) {  // "YYYY/MM/DD HH:MM:SS text"
    return l.size() > 20 && l[4] == '/' && l[7] == '/' && l[10] == ' ' && l[13] == ':' && l[16] == ':' && l[19] == ' ';
  };
  const std::string out = p->out(), err = p->err();
  for (const std::string* text : {&out, &err}) {
    auto lines = lines_of(*text);
    auto banner = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("\u2554"); });
    for (auto it = lines.begin(); it != lines.end(); ++it) {
      if (banner != lines.end() && it >= banner && it < banner + 6) continue;
      if (plain(*it) || it->starts_with("[ACCESS]")) {
        EXPECT_TRUE(banner == lines.end() || it < banner || it->starts_with("[ACCESS]")) << "after the banner: " << *it;
        continue;
      }
      boost::system::error_code ec;
      auto v = boost::json::parse(*it, ec);
      EXPECT_TRUE(!ec && v.is_object()) << *it;
    }
  }
  stop_gracefully(*p);

  // The next start finds its server: no announcement.
  auto again = start_server(dir);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->wait_for("server listening", kPatience, Stream::Out)) << again->err();
  EXPECT_FALSE(contains(again->out(), "starting a new, empty server"));
  stop_gracefully(*again);
}
