/*
 * Tests the log path end to end against real files in temporary folders: a rotating, compressing
 * log file, a writer that copies records to file and stdout, a buffering writer in front of a
 * sink, and the process-wide logger with its switches. Rotation work runs in the background, so
 * tests call wait_idle or poll before they look at the folder. In-memory captures stand in for
 * stdout and stderr, which lets a test count single writes. The global logger and switches are
 * state shared by the whole process, so the test that uses them expects to find them untouched.
 */
#include "config/filelog.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sched.h>

#include <fstream>
#include <regex>
#include <thread>

#include "common/log_capture.h"
#include "testutil/process.h"

using namespace qirova;
using qirova::testutil::TempDir;
namespace fs = std::filesystem;

namespace {

using Capture = log::LineCapture;

// gzread returns 0 at the end and a negative value on error, and both end the loop, so a damaged
// file yields the text read up to there. zlib also hands plain data through unchanged, so a match
// proves the content, while the .gz name has to be checked apart.
std::string gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  if (!f) return "<unreadable>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

// Everything except the live file counts as a backup, including uncompressed leftovers. The stamp
// in the names is zero-padded from year down to milliseconds, so sorting by name puts the oldest
// backup first.
std::vector<fs::path> backups(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "qiro.log") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(RotatingFile, RotatesCompressesAndKeepsMaxBackups) {
  TempDir d;
  // Three lines of 28 or 29 bytes fit into 100 bytes (at most 87), while a fourth would reach at
  // least 112, so 40 lines force many more rotations than the two backups that may stay.
  config::RotatingFile f((d / "logs/qiro.log").string(), {.max_size = 100, .max_backups = 2, .compress = true});
  std::string all;
  for (int i = 0; i < 40; ++i) {
    std::string line = "line " + std::to_string(i) + " " + std::string(20, 'x') + "\n";  // 28-29 bytes
    ASSERT_TRUE(f.write(line));
    all += line;
    if (i % 4 == 3) f.wait_idle();  // let the stamps of successive rotations differ
  }
  // Compression and removal of surplus backups must be finished before the folder is listed, or
  // the count and the .gz names would depend on timing.
  f.wait_idle();
  auto b = backups(d / "logs");
  ASSERT_EQ(b.size(), 2u);
  const std::string live = testutil::read_file(d / "logs/qiro.log");
  EXPECT_LE(live.size(), 100u);
  EXPECT_TRUE(all.ends_with(live));
  // Backups are joined oldest first, so the text followed by the live file must be an unbroken
  // tail of all that was written; a lost, doubled or reordered line breaks the match.
  std::string joined;
  for (auto& p : b) {
    EXPECT_TRUE(std::regex_match(p.filename().string(),
                                 std::regex(R"(qiro-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)")))
        << p;
    std::string text = gunzip(p);
    EXPECT_LE(text.size(), 100u);
    EXPECT_FALSE(text.empty());
    joined += text;
  }
  // The two newest backups are the lines right before the live file.
  EXPECT_TRUE(all.ends_with(joined + live));
  ASSERT_TRUE(f.close());
  EXPECT_TRUE(f.closed());
  // A write after close still reports success but leaves the file as it was, so late log calls
  // during shutdown do not turn into errors.
  EXPECT_TRUE(f.write("dropped after close\n"));
  EXPECT_EQ(testutil::read_file(d / "logs/qiro.log"), live);
}

TEST(RotatingFile, FirstOpenRemovesOldBackupsAndCompressesLeftovers) {
  TempDir d;
  // The content is not gzip data at all: old backups are judged by the stamp in their name, and
  // both the packed and the plain form have to go.
  std::ofstream(d / "qiro-2001-01-01T00-00-00.000.log.gz") << "ancient";
  std::ofstream(d / "qiro-2001-01-01T00-00-00.000.log") << "ancient plain";
  // A stamp in the future cannot be too old, so this plain file must be compressed under the same
  // name plus .gz and its plain form removed.
  std::ofstream(d / "qiro-2099-01-01T00-00-00.000.log") << "recent leftover";
  // Looks like a backup but has no readable stamp, so it must be left alone.
  std::ofstream(d / "qiro-notastamp.log") << "not ours";
  std::ofstream(d / "qiro.log") << "existing\n";
  config::RotatingFile f((d / "qiro.log").string(), {});
  ASSERT_TRUE(f.write("appended\n"));
  f.wait_idle();
  EXPECT_FALSE(fs::exists(d / "qiro-2001-01-01T00-00-00.000.log.gz"));
  EXPECT_FALSE(fs::exists(d / "qiro-2001-01-01T00-00-00.000.log"));
  EXPECT_FALSE(fs::exists(d / "qiro-2099-01-01T00-00-00.000.log"));
  EXPECT_EQ(gunzip(d / "qiro-2099-01-01T00-00-00.000.log.gz"), "recent leftover");
  EXPECT_TRUE(fs::exists(d / "qiro-notastamp.log"));
  EXPECT_EQ(testutil::read_file(d / "qiro.log"), "existing\nappended\n");
}

TEST(FanOutWriter, FileFailureDoesNotSilenceStdoutAndIsRateLimited) {
  TempDir d;
  // With a regular file where the log folder should be, every attempt to open the log fails,
  // whatever rights the test runs with.
  std::ofstream(d / "blocker") << "a regular file, so no directory can be made under it";
  auto file = std::make_shared<config::RotatingFile>((d / "blocker/qiro.log").string(), config::RotatingFile::Options{});
  auto out = std::make_shared<Capture>();
  auto err = std::make_shared<Capture>();
  // Five failures fall within one hour, so one report is expected on err, while all five records
  // still reach out.
  config::FanOutWriter slow(file, out, err, std::chrono::hours(1));
  for (int i = 0; i < 5; ++i) slow.write("record " + std::to_string(i) + "\n");
  ASSERT_EQ(out->lines.size(), 5u);
  EXPECT_EQ(out->lines[4], "record 4\n");
  ASSERT_EQ(err->lines.size(), 1u);
  EXPECT_TRUE(err->lines[0].starts_with("[log] log file write failed: ")) << err->lines[0];

  auto err2 = std::make_shared<Capture>();
  // An interval of zero turns the limit off, so two failed writes give two reports. The fresh
  // capture keeps the earlier report out of the count.
  config::FanOutWriter eager(file, out, err2, std::chrono::seconds(0));
  eager.write("a\n");
  eager.write("b\n");
  EXPECT_EQ(err2->lines.size(), 2u);
}

TEST(FanOutWriter, WritesFileFirstThenStdout) {
  TempDir d;
  auto file = std::make_shared<config::RotatingFile>((d / "qiro.log").string(), config::RotatingFile::Options{});
  auto out = std::make_shared<Capture>();
  auto err = std::make_shared<Capture>();
  config::FanOutWriter w(file, out, err);
  w.write("one\n");
  w.write("two\n");
  // Read without any flush or wait: a record has to be in the file by the time write returns.
  EXPECT_EQ(testutil::read_file(d / "qiro.log"), "one\ntwo\n");
  EXPECT_EQ(out->lines, (std::vector<std::string>{"one\n", "two\n"}));
  EXPECT_TRUE(err->lines.empty());
}

// Lines from many threads arrive whole, in each thread's order, in batches rather
// than one write per line; flush and close leave nothing behind.
TEST(BufferedWriter, BatchesWholeLinesAndLosesNothingAtFlushOrClose) {
  auto out = std::make_shared<Capture>();
  auto w = std::make_unique<config::BufferedWriter>(out, std::chrono::milliseconds(20), 4096);
  constexpr int kThreads = 4, kLines = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) w->write("t" + std::to_string(t) + " line " + std::to_string(i) + "\n");
    });
  for (auto& t : ts) t.join();
  w->flush();
  // Reads the captured lines without a lock, which needs all writing threads joined and a finished
  // flush or close before each call.
  auto joined = [&] {
    std::string all;
    for (const auto& l : out->lines) all += l;
    return all;
  };
  std::string all = joined();
  // Holds the next line number expected from each thread. Threads may interleave freely, but a
  // gap, repeat or swap within one thread shows up as a mismatch.
  std::vector<int> next(kThreads, 0);
  size_t count = 0;
  for (size_t p = 0; p < all.size();) {
    size_t e = all.find('\n', p);
    ASSERT_NE(e, std::string::npos);
    std::string line = all.substr(p, e - p);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++) << line;
    ++count;
    p = e + 1;
  }
  EXPECT_EQ(count, size_t(kThreads * kLines));
  // 8000 lines must arrive in fewer than 2000 writes, so a batch holds more than four lines on
  // average.
  EXPECT_LT(out->lines.size(), count / 4);  // batched

  // Lines before close all arrive; lines after close go straight through.
  for (int i = 0; i < 10; ++i) w->write("late " + std::to_string(i) + "\n");
  w->close();
  all = joined();
  EXPECT_NE(all.find("late 9\n"), std::string::npos);
  w->write("after close\n");
  EXPECT_EQ(out->lines.back(), "after close\n");
  w.reset();

  // A single line shows up on its own within the batching delay.
  auto out2 = std::make_shared<Capture>();
  config::BufferedWriter w2(out2, std::chrono::milliseconds(20));
  w2.write("alone\n");
  // Here the writer may still be appending from its own thread while the test looks, so the count
  // is taken under the capture's lock.
  auto seen = [&] {
    std::lock_guard lk(out2->mu);
    return out2->lines.size();
  };
  // Waits up to 12000 times 5 ms, one minute, for a slow machine, but stops as soon as the line is
  // there.
  for (int i = 0; i < 12000 && seen() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(seen(), 1u);
}

TEST(FileLogger, InitOnceCloseAndSwitches) {
  EXPECT_TRUE(config::close_file_logger());  // nothing opened yet
  TempDir a, b;
  auto w1 = config::init_file_logger(a.path().string());
  auto w2 = config::init_file_logger(b.path().string());
  // The first call decides the folder; a second one returns the same writer and creates nothing in
  // b.
  EXPECT_EQ(w1, w2);
  EXPECT_EQ(config::log_writer(), w1);
  const std::string text = testutil::read_file(a / "qiro.log");
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[log\] file logger active: path=.*/qiro\.log )"
                       R"(maxSize=50MB maxBackups=5 maxAge=30d compress=true\n$)")))
      << text;
  EXPECT_FALSE(fs::exists(b / "qiro.log"));
  config::plain_log("after init");
  EXPECT_TRUE(testutil::read_file(a / "qiro.log").ends_with(" after init\n"));
  EXPECT_TRUE(config::close_file_logger());

  // Both switches start on, and the test leaves them off for whatever runs later in this process.
  EXPECT_TRUE(config::http_request_log());
  EXPECT_TRUE(config::voice_debug_log());
  config::set_http_request_log(false);
  config::set_voice_debug_log(false);
  EXPECT_FALSE(config::http_request_log());
  EXPECT_FALSE(config::voice_debug_log());
}

TEST(PlainLog, PrefixIsUtc) {
  // 1970 has 365 days, so the day part lands on 1971/01/01; 3723 seconds are 1 hour, 2 minutes and
  // 3 seconds.
  auto t = std::chrono::system_clock::from_time_t(0) + std::chrono::hours(24 * 365) + std::chrono::seconds(3723);
  EXPECT_EQ(config::plain_log_prefix(t), "1971/01/01 01:02:03 ");
}

#ifdef __linux__
// Compressing a backup must not take scheduler slices from the request threads.
TEST(RotatingFile, CompressesOnIdlePriority) {
  TempDir d;
  config::RotatingFile f((d / "logs/qiro.log").string(), {.max_size = 100, .max_backups = 2, .compress = true});
  // Stays -1 until the named thread is found. The loop takes the first policy it reads, so the
  // thread must switch to idle priority before it takes its name. No write is made, so the thread
  // has to exist from construction on.
  int policy = -1;
  for (int i = 0; i < 12000 && policy < 0; ++i) {
    for (auto& t : fs::directory_iterator("/proc/self/task")) {
      if (testutil::read_file(t.path() / "comm") != "log-gzip\n") continue;
      policy = sched_getscheduler(std::stoi(t.path().filename().string()));
    }
    if (policy < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(policy, SCHED_IDLE);
  ASSERT_TRUE(f.close());
}
#endif
