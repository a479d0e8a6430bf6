// The data directory is the owner's alone: a fresh start makes it 0700 and the files the
// server writes in it 0600 (database, log, stored uploads); a directory an earlier start left
// open to other users is closed at the next start, once, on the record, keeping stricter modes
// and never following a link out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "testutil/accounts.h"
#include "testutil/process.h"
#include "testutil/test_server.h"
#include "testutil/wait.h"

using namespace std::chrono_literals;
using namespace qirova::testutil;
namespace fs = std::filesystem;

namespace {

// lstat reports a link itself rather than its target. The mask keeps the setuid, setgid and sticky
// bits, so a stray one fails the comparison too.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 07777;  // never a mode the tests expect
  return st.st_mode & 07777;
}

constexpr std::string_view kTightened = "the data directory was open to other users";

size_t count_of(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

std::unique_ptr<Process> start_in(const TempDir& dir) {
  Env env = base_env();
  // Port 0 lets the system pick a free port, so servers running side by side do not collide.
  env["PORT"] = "0";
  auto p = Process::start({.cwd = dir.path(), .env = env});
  EXPECT_TRUE(p) << (p ? "" : p.error().message);
  if (!p) return nullptr;
  // A timeout here marks the test as failed but still returns the process; only a failed start
  // gives nullptr.
  EXPECT_TRUE((*p)->wait_for("server listening", kPatience)) << (*p)->out() << (*p)->err();
  return std::move(*p);
}

// A fatal assertion leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
// to stop as well.
void stop(Process& p) {
  ASSERT_TRUE(p.signal(SIGTERM));
  auto st = p.wait_exit(60s);
  ASSERT_TRUE(st && st->exited && st->code == 0) << p.err();
}

}  // namespace

TEST(DataDirModes, FreshStartIsPrivate) {
  auto srv = TestServer::start();
  ASSERT_TRUE(srv) << srv.error().message;
  auto& s = **srv;
  // The sign-up and the upload give the server something to store, so there is an uploaded file
  // whose mode can be checked.
  auto who = sign_up(s, "modes1", "10.41.0.1");
  ASSERT_FALSE(who.token.empty());
  const std::string b = "modesBoundary3";
  HttpRequest req;
  req.method = "POST";
  req.url = s.url("/api/upload?context=msg");
  req.headers = {{"Authorization", "Bearer " + who.token}, {"X-Forwarded-For", who.ip},
                 {"Content-Type", "multipart/form-data; boundary=" + b}};
  // Each delimiter is "--" plus the boundary, and the closing one carries a further "--" at its
  // end.
  req.body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"n.txt\"\r\n\r\nnotes\r\n--" + b +
             "--\r\n";
  auto up = http_do(req);
  ASSERT_TRUE(up && up->status == 200) << (up ? up->body : up.error().message);
  std::string url(json_body(*up).at("url").as_string());
  // Waits until the log has content, so its mode is not read before the file exists.
  ASSERT_TRUE(s.wait_file_contains("qiro.log", "server listening"));

  const fs::path data = s.data_dir();
  EXPECT_EQ(mode_of(data), 0700u);
  for (const char* dir : {"uploads", "tmp", "qiroPages"}) EXPECT_EQ(mode_of(data / dir), 0700u) << dir;
  // SQLite normally removes the -wal and -shm files when the last connection closes, so the modes
  // are read while the server is still running.
  for (const char* f : {"qiro.db", "qiro.db-wal", "qiro.db-shm", "qiro.log", ".env"})
    EXPECT_EQ(mode_of(data / f), 0600u) << f;
  // The returned URL starts with "/uploads/"; cutting those nine characters leaves the file's name
  // inside the uploads directory.
  EXPECT_EQ(mode_of(data / "uploads" / url.substr(std::string_view("/uploads/").size())), 0600u) << url;
  EXPECT_EQ(count_of(s.process().out() + s.process().err(), kTightened), 0u);
}

TEST(DataDirModes, LooseDirectoryIsTightenedOnceOnTheRecord) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  // Two nested levels, so tightening only the top directory or its direct children would not pass.
  fs::create_directories(data / "sub" / "deeper");
  std::ofstream(data / "notes.txt") << "n";
  std::ofstream(data / "sub" / "group.txt") << "g";
  std::ofstream(data / "sub" / "deeper" / "all.txt") << "a";
  std::ofstream(data / "strict.txt") << "s";
  std::ofstream(dir.path() / "outside.txt") << "o";
  fs::create_symlink(dir.path() / "outside.txt", data / "link.txt");
  // The expected modes only lose bits: 0640 drops the group's read and becomes 0600, while 0400
  // stays as it is and gains no owner write.
  struct Entry {
    fs::path path;
    mode_t before, after;
  } entries[] = {
      {data, 0755, 0700},
      {data / "notes.txt", 0644, 0600},
      {data / "sub", 0775, 0700},
      {data / "sub" / "group.txt", 0640, 0600},
      {data / "sub" / "deeper", 0777, 0700},
      {data / "sub" / "deeper" / "all.txt", 0666, 0600},
      {data / "strict.txt", 0400, 0400},              // stricter than private: kept
      {dir.path() / "outside.txt", 0644, 0644},       // behind a link: not ours
  };
  // Set explicitly because the umask filters the modes given at creation.
  for (const auto& e : entries) ASSERT_EQ(::chmod(e.path.c_str(), e.before), 0) << e.path;

  auto first = start_in(dir);
  ASSERT_TRUE(first);
  for (const auto& e : entries) EXPECT_EQ(mode_of(e.path), e.after) << e.path;
  EXPECT_EQ(mode_of(data / "qiro.db"), 0600u);
  std::string said = first->out() + first->err();
  // Six of the eight entries change mode, yet the message appears once for the whole directory and
  // not once per entry.
  EXPECT_EQ(count_of(said, kTightened), 1u) << said;
  ASSERT_NO_FATAL_FAILURE(stop(*first));
  // Read after the exit, when the server can no longer add to the log.
  EXPECT_EQ(count_of(read_file(data / "qiro.log"), kTightened), 1u);

  auto second = start_in(dir);  // private now: nothing to say
  ASSERT_TRUE(second);
  // Looks at the second process's own output, because qiro.log may still hold the first run's
  // message.
  EXPECT_EQ(count_of(second->out() + second->err(), kTightened), 0u);
  ASSERT_NO_FATAL_FAILURE(stop(*second));
}
