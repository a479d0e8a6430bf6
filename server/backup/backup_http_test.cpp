// Backups seen from outside: the archive's contents and form (read by Python's zipfile),
// what stays out of it, the list/download/delete routes, two backups at once, and the
// server's memory while a large upload is archived.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "testutil/live_server_fixture.h"
#include "backup/zip_check.h"
#include "common/encoding.h"
#include "testutil/sanitizer.h"

namespace qirova {
namespace {
using testfix::LiveServer;
using testfix::Reply;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Runs one live server for the whole suite, drives its backup routes over HTTP, and checks the
// answers against the data directory on disk and against the archives as ReadZip sees them.
// Requests go out as the owner "own", while "mem" is there to be refused. The server and its
// directory are shared, so order matters: the first test expects an empty archive list and exactly
// one audit row, and later tests that need a clean start empty data/backup themselves. The last
// test also reads the server process's peak memory from /proc.
constexpr const char* kAIKeyCanary = "sk-canary-4f1d9a7be20c";

// Creates the parent folders first and replaces a file that is already there. The temporary stream
// closes at the end of its statement, so the text is on disk before the next line of a test runs.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Strips only line ends, so a key read from a file can be searched for as bare text. With its
// newline still attached, a leaked key followed by other bytes would be missed.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}
// Returns the number behind a "Key:" line of /proc/<pid>/status, which the kernel gives in kB, or
// -1 when the file or the key is missing. The key must include its colon. For "VmHWM:    1234 kB"
// the substring starts after the colon and one separator; stoll skips the remaining blanks and
// stops before " kB", giving 1234.
int64_t proc_status_kb(pid_t pid, std::string_view key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key)) return std::stoll(line.substr(key.size() + 1));
  return -1;
}

// The server lives in a static pointer, made before the first test and deleted after the last. A
// test that stops at a failed ASSERT leaves its files and rows behind for the tests after it.
class BackupHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The canary goes in as a real setting, so finding it in an archive would mean that
    // configuration leaked into a backup.
    srv = new LiveServer(std::map<std::string, std::string>{{"AI_API_KEY", kAIKeyCanary}});
    srv->user("own", "owner");
    srv->user("mem");
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  static fs::path data() { return srv->server->data_dir(); }
  // Sends the request as "own" and waits for the finished archive, since the reply carries its
  // final size. The 180 second timeout leaves room for the 256 MiB upload of the last test.
  static Reply backup() {
    testutil::HttpRequest req;
    req.method = "POST";
    req.url = srv->server->url("/api/admin/backup");
    req.headers = {{"Authorization", "Bearer " + LiveServer::token("own")}};
    req.timeout = std::chrono::seconds(180);
    return LiveServer::to_reply(testutil::http_do(req));
  }
  static LiveServer* srv;
};
LiveServer* BackupHttp::srv = nullptr;

TEST_F(BackupHttp, ArchiveHoldsTheDataDirectoryWithoutSecretsOrLiveFiles) {
  // Holds only while no earlier test has made an archive, so this test has to stay first in the
  // suite.
  auto empty = srv->call("GET", "/api/admin/backups", "own");
  ASSERT_EQ(empty.status, 200) << empty.raw;
  EXPECT_EQ(empty.body.at("backups").as_array().size(), 0u);

  // A message acknowledged before the backup, while the live database has WAL content.
  std::string chan = srv->channel("own", {{"name", "general"}, {"type", "text"}});
  auto ws = srv->connect("own");
  ASSERT_TRUE(ws);
  LiveServer::send(*ws, "MSG_SEND", {{"client_msg_id", "b-1"}, {"channel_id", chan}, {"content", "before-backup-7"}});
  // Waiting for the acknowledgement fixes the order: the message is stored before the backup
  // starts, so its absence from the copy is a real failure and not a race.
  ASSERT_TRUE(LiveServer::until(*ws, "MSG_ACK"));

  write_file(data() / "uploads/nested/deep/file.txt", "nested upload");
  // A file's time goes with it: 2025-06-07 08:09:10 local time (an even second, as DOS dates keep them).
  std::tm when{};
  // tm counts years from 1900 and months from 0, so 125 and 5 mean June 2025. With tm_isdst at -1,
  // mktime works out daylight saving itself; a fixed value could move the hour by one in some time
  // zones.
  when.tm_year = 125, when.tm_mon = 5, when.tm_mday = 7, when.tm_hour = 8, when.tm_min = 9, when.tm_sec = 10;
  when.tm_isdst = -1;
  const std::time_t stamp = std::mktime(&when);
  // The first element is the access time and the second the modification time; both get the same
  // stamp.
  struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (data() / "uploads/nested/deep/file.txt").c_str(), times, 0), 0);
  // From here on, files that must be archived are mixed with files that must stay out. The rotated
  // log and app.json belong in the archive; the WAL file in a subfolder and the stray database
  // copy show that the exclusions also work below the top level.
  write_file(data() / "qiro.log.1.gz", "rotated log");
  write_file(data() / "qiroIO/storage/app.json", "{\"k\":1}");
  write_file(data() / "qiroIO/storage/x.db-wal", "wal at depth");
  write_file(data() / "uploads/qiro-backup-old.db", "a stray copy");
  write_file(data() / "certs/site.pem", "certificate store");
  write_file(data() / "qiro.key", "tls key");
  write_file(data() / "tmp/partial.bin", "temporary");
  // Takes the name of the entry the backup generates itself. The archive must hold one
  // RESTORE.txt, and this text must not be in it.
  write_file(data() / "RESTORE.txt", "an operator's own file");
  std::string dotenv = srv->server->dir().string() + "/data/.env";
  std::string env_text = testutil::read_file(dotenv);
  ASSERT_FALSE(env_text.empty());
  std::string env_secret;
  // "JWT_SECRET=" is 11 characters long, so the value starts at at + 11 and runs to the line end.
  // If the last line has no newline, find returns npos and the huge count is cut by substr to the
  // rest of the text.
  if (auto at = env_text.find("JWT_SECRET="); at != std::string::npos)
    env_secret = trimmed(env_text.substr(at + 11, env_text.find('\n', at) - at - 11));
  std::string sealing_key = trimmed(testutil::read_file(data() / "secret.key"));
  ASSERT_FALSE(sealing_key.empty());

  // A directory key: stored sealed, so the archive's copy holds no probe key in clear.
  auto key = srv->call("POST", "/api/admin/hub/key", "own", json::value(json::object{{"expected_key_id", ""}}));
  ASSERT_EQ(key.status, 200) << key.raw;
  std::string key_text(key.body.at("key").as_string());

  auto r = backup();
  ASSERT_EQ(r.status, 200) << r.raw;
  std::string name(r.body.at("backup").at("path").as_string());
  // The shape is qiro-backup-YYYYMMDD-HHMMSS.zip: 12 characters of prefix, 8 of date, the dash at
  // index 20, 6 of time and 4 of extension, 31 together.
  EXPECT_TRUE(name.size() == 31 && name.starts_with("qiro-backup-") && name.ends_with(".zip") && name[20] == '-')
      << name;
  fs::path zip = data() / "backup" / name;
  // The reported size has to be that of the finished file, not one taken before the archive was
  // closed.
  EXPECT_EQ(r.body.at("backup").at("size").as_int64(), int64_t(fs::file_size(zip)));
  EXPECT_TRUE(time::parse_rfc3339(r.body.at("backup").at("timestamp").as_string()));

  // Each needle is the content of something that must stay out, so a secret is caught even when it
  // was archived under an unexpected name.
  std::vector<std::string> needles{kAIKeyCanary, sealing_key, "tls key", "certificate store", "temporary",
                                   "an operator's own file", key_text};
  if (!env_secret.empty()) needles.push_back(env_secret);
  std::string db_copy = (srv->server->dir() / "restored.db").string();
  // ReadZip also writes the database entry out to db_copy, which is opened further down.
  auto rep = backup::testing::ReadZip(zip, needles, db_copy);
  ASSERT_TRUE(rep.whole);
  ASSERT_FALSE(rep.names.empty());
  EXPECT_EQ(rep.names.back(), "RESTORE.txt");
  // The streamed text is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(rep.found.empty()) << "secret in archive: " << rep.found.front();
  for (size_t i = 0; i < rep.names.size(); ++i) {
    EXPECT_EQ(rep.methods[i], 8) << rep.names[i];  // Deflate
    ASSERT_EQ(rep.dates[i].size(), 6u);
    EXPECT_GE(rep.dates[i][0], 2025) << rep.names[i];  // real dates, never the zero date
    if (rep.names[i] == "uploads/nested/deep/file.txt") {
      EXPECT_EQ(rep.dates[i], (std::vector<int>{2025, 6, 7, 8, 9, 10}));
    }
  }
  auto has = [&](std::string_view n) { return std::find(rep.names.begin(), rep.names.end(), n) != rep.names.end(); };
  for (auto n : {"qiro.db", "uploads/nested/deep/file.txt", "qiro.log.1.gz", "qiroIO/storage/app.json"})
    EXPECT_TRUE(has(n)) << n;
  // has() cannot tell one entry from two, so the operator's file slipping in beside the generated
  // one shows only in a count.
  EXPECT_EQ(std::count(rep.names.begin(), rep.names.end(), "RESTORE.txt"), 1);
  for (const auto& n : rep.names) {
    EXPECT_FALSE(n.starts_with("backup/") || n == "qiro.log" || n.ends_with("-wal") || n.ends_with("-shm") ||
                 n == ".env" || n == "secret.key" || n == "qiro.key" || n.starts_with("certs/") ||
                 n.starts_with("tmp/") || n.find("qiro-backup-") != std::string::npos)
        << n;
  }
  // Entries of a folder come in byte order.
  std::vector<std::string> top;
  // Names without a slash are the files directly in the data directory. RESTORE.txt is left out
  // because it comes last by rule, not by its name.
  for (const auto& n : rep.names)
    if (n.find('/') == std::string::npos && n != "RESTORE.txt") top.push_back(n);
  EXPECT_TRUE(std::is_sorted(top.begin(), top.end()));

  // The copy is whole and has the acknowledged message.
  auto copy = db::Db::open(db_copy);
  ASSERT_TRUE(copy);
  // SQLite answers integrity_check with a single row "ok" when it finds no damage.
  EXPECT_EQ(*(*copy)->scalar_text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(**(*copy)->scalar_int("SELECT COUNT(*) FROM messages WHERE content = ?", "before-backup-7"), 1);
  auto probe = (*copy)->scalar_text("SELECT CAST(probe_key AS TEXT) FROM hub_credentials WHERE id = 1");
  // Both levels are checked, the query and the value, so a missing row or a null key fails here
  // and does not pass for a sealed one.
  ASSERT_TRUE(probe && *probe);
  EXPECT_TRUE((*probe)->starts_with("sealed:v1:")) << "directory key in clear";

  // Nothing temporary is left beside the archive; one audit row.
  for (const auto& e : fs::directory_iterator(data() / "backup")) EXPECT_EQ(e.path().filename().string(), name);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'create_backup' AND actor_id = ?", "own"), 1);
}

TEST_F(BackupHttp, ListDownloadAndDelete) {
  // Two decoys for the list: a folder whose name ends in .zip and a regular file without that
  // extension. The old archive is a regular *.zip, so it must be listed although its content is no
  // ZIP.
  fs::create_directories(data() / "backup/x.zip");
  write_file(data() / "backup/notes.txt", "not an archive");
  write_file(data() / "backup/qiro-backup-20200101-000000.zip", "an older archive");
  auto r = backup();
  ASSERT_EQ(r.status, 200) << r.raw;
  std::string name(r.body.at("backup").at("path").as_string());

  auto list = srv->call("GET", "/api/admin/backups", "own");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> names;
  for (const auto& e : list.body.at("backups").as_array()) {
    names.emplace_back(e.at("name").as_string());
    EXPECT_TRUE(time::parse_rfc3339(e.at("created_at").as_string())) << e;
    EXPECT_EQ(e.at("size").as_int64(), int64_t(fs::file_size(data() / "backup" / names.back())));
  }
  ASSERT_GE(names.size(), 2u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The date is part of the name and has a fixed width, so sorting by bytes is sorting by time and
  // the 2020 archive comes first.
  EXPECT_EQ(names.front(), "qiro-backup-20200101-000000.zip");
  EXPECT_TRUE(std::find(names.begin(), names.end(), name) != names.end());
  for (const auto& n : names) EXPECT_TRUE(n != "x.zip" && n != "notes.txt") << n;

  auto bytes = testutil::read_file(data() / "backup" / name);
  auto auth = std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + LiveServer::token("own")}};
  auto dl = testutil::http_get(srv->server->url("/api/admin/backup/download?file=" + name), auth);
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole archives.
  EXPECT_TRUE(dl->body == bytes);
  EXPECT_NE(dl->header("Content-Disposition").value_or("").find("attachment"), std::string::npos);
  EXPECT_NE(dl->header("Content-Disposition").value_or("").find(name), std::string::npos);
  auto ranged = auth;
  // Both ends of a byte range are included, so 0-9 means ten bytes.
  ranged.push_back({"Range", "bytes=0-9"});
  auto part = testutil::http_get(srv->server->url("/api/admin/backup/download?file=" + name), ranged);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, bytes.substr(0, 10));

  // A name is cut to its last element and looked up in the backup folder, so "../qiro.db" becomes
  // "qiro.db" and is not found there. "." and ".." name folders and give 404 too; only a missing
  // or empty parameter gives 400.
  struct Case {
    std::string method, query;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "?file=../qiro.db", 404, "Backup file not found"},
      {"GET", "?file=..", 404, "Backup file not found"},
      {"GET", "", 400, "File parameter required"},
      {"DELETE", "?file=.", 404, "Backup file not found"},
      {"DELETE", "?file=", 400, "File parameter required"},
  };
  for (const auto& c : cases) {
    auto path = std::string(c.method == "GET" ? "/api/admin/backup/download" : "/api/admin/backup") + c.query;
    auto a = srv->call(c.method, path, "own");
    EXPECT_EQ(a.status, c.status) << path;
    EXPECT_EQ(testfix::err_message(a), c.message) << path;
  }
  // The database outside the backup folder must have survived the requests that tried to reach it.
  EXPECT_TRUE(fs::exists(data() / "qiro.db"));
  EXPECT_EQ(srv->call("GET", "/api/admin/backups", "mem").status, 403);
  EXPECT_EQ(srv->call("POST", "/api/admin/backup", "mem").status, 403);
  EXPECT_EQ(srv->call("DELETE", "/api/admin/backup?file=" + name, "mem").status, 403);

  // The path is cut to the archive's name and the delete goes through, but the audit row must keep
  // the parameter as it was sent, dots included.
  std::string sent = "../../" + name;
  auto del = srv->call("DELETE", "/api/admin/backup?file=" + str::query_escape(sent), "own");
  ASSERT_EQ(del.status, 200) << del.raw;
  EXPECT_EQ(del.body.at("message").as_string(), "Backup deleted");
  EXPECT_FALSE(fs::exists(data() / "backup" / name));
  // The query has no ORDER BY and reads one row, which is enough because this is the suite's only
  // delete that succeeds.
  auto details = srv->db->scalar_text("SELECT details FROM audit_logs WHERE action = 'delete_backup'");
  ASSERT_TRUE(details && *details);
  EXPECT_EQ(**details, sent);
}

TEST_F(BackupHttp, TwoAtOnceEachWholeOrRefused) {
  fs::remove_all(data() / "backup");
  Reply a, b;
  // The thread writes only a and this function only b, and both are read after join, so the
  // replies need no lock.
  std::thread t([&] { a = backup(); });
  b = backup();
  t.join();
  int ok = 0;
  for (const auto* r : {&a, &b}) {
    if (r->status == 200) {
      ++ok;
      auto rep = backup::testing::ReadZip(data() / "backup" / std::string(r->body.at("backup").at("path").as_string()));
      EXPECT_TRUE(rep.whole);
      EXPECT_EQ(rep.names.back(), "RESTORE.txt");
    } else {
      // The loser must be refused at once with a conflict; any other status means the two runs got
      // in each other's way.
      EXPECT_EQ(r->status, 409) << r->raw;
      EXPECT_EQ(testfix::err_code(*r), "CONFLICT");
      EXPECT_EQ(testfix::err_message(*r), "A backup is already running");
    }
  }
  // Two successes are allowed as well: one backup may finish before the other request arrives, and
  // then nothing overlaps.
  EXPECT_GE(ok, 1);
}

// Backups one after the other (within one second, mostly) each keep their own archive,
// and the list route asked with an escaped trailing slash ends in one answer.
TEST_F(BackupHttp, BackupsInTheSameSecondKeepTheirOwnNames) {
  fs::remove_all(data() / "backup");
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto r = backup();
    ASSERT_EQ(r.status, 200) << r.raw;
    names.insert(std::string(r.body.at("backup").at("path").as_string()));
  }
  // A set drops duplicates, so three entries prove that no run reused an earlier name.
  EXPECT_EQ(names.size(), 3u);
  for (const auto& n : names) EXPECT_TRUE(backup::testing::ReadZip(data() / "backup" / n).whole) << n;
  auto list = srv->call("GET", "/api/admin/backups", "own");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> listed;
  for (const auto& e : list.body.at("backups").as_array()) listed.emplace_back(e.at("name").as_string());
  EXPECT_EQ(listed, std::vector<std::string>(names.begin(), names.end()));  // oldest first

  // The escaped slash must lead to a redirect and not to the list itself. The second request reads
  // where it points: to the plain route, so a client that follows it does not loop.
  auto escaped = srv->call("GET", "/api/admin/backups%2f", "own");
  EXPECT_EQ(escaped.status, 301) << escaped.raw;
  testutil::HttpRequest again;
  again.url = srv->server->url("/api/admin/backups%2f");
  again.headers = {{"Authorization", "Bearer " + LiveServer::token("own")}};
  auto first = testutil::http_do(again);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header("Location").value_or(""), "/api/admin/backups");
  fs::remove_all(data() / "backup");
}

TEST_F(BackupHttp, LargeUploadKeepsMemoryBounded) {
  fs::remove_all(data() / "backup");
  fs::path big = data() / "uploads/big.bin";
  {
    // Bytes that do not compress to nothing, written in chunks.
    std::ofstream f(big, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    // The state of this xorshift generator must not be zero, or it would yield zeros for ever. The
    // fixed seed gives the same file on each run.
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 256; ++i) {
      // Each step fills 8 bytes, and 1 MiB is a multiple of 8, so the last memcpy ends exactly at
      // the chunk's end. 256 chunks make 256 MiB.
      for (size_t j = 0; j < chunk.size(); j += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&chunk[j], &x, 8);
      }
      f.write(chunk.data(), std::streamsize(chunk.size()));
    }
  }
  pid_t pid = srv->server->process().pid();
  // VmHWM is the peak resident size, so a reading after the backup still shows a spike that is
  // already over.
  int64_t before = proc_status_kb(pid, "VmHWM:");
  auto r = backup();
  ASSERT_EQ(r.status, 200) << r.raw;
  int64_t after = proc_status_kb(pid, "VmHWM:");
  // The limit passed in is 64 MiB, a quarter of the upload; reading the file into memory whole
  // would go far past it.
  EXPECT_LT(after - before, testutil::memory_bound_kib(64 * 1024)) << "peak RSS grew by " << (after - before) << " KiB";
  // Random bytes do not shrink, so an archive above 268435456 bytes shows that the upload really
  // went in and the memory figure means something.
  EXPECT_GT(r.body.at("backup").at("size").as_int64(), 256ll << 20);
  fs::remove(big);
  fs::remove_all(data() / "backup");
}

}  // namespace
}  // namespace qirova
