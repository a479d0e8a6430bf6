#pragma once
// The log file and the log writer: every line goes to a size- and age-rotated file
// in the data directory and to standard output. Also the plain start-up logger and
// the two run-time log switches.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/log.h"
#include "common/result.h"
#include "common/threads.h"

namespace qirova::config {

// Appends to one file, rotating it when a write would pass max_size. A rotated file
// is renamed "<stem>-<UTC time>.log" beside it and, on the writer's own thread,
// gzip-compressed to "<name>.gz"; at most max_backups old files are kept and none
// older than max_age. The file is created by the first write.
class RotatingFile {
 public:
  struct Options {
    uint64_t max_size = 50ull * 1024 * 1024;
    int max_backups = 5;
    std::chrono::hours max_age{30 * 24};
    bool compress = true;
    // Standard output / error that are this very file (a server started with its output
    // appended to its log) move to each new file at rotation, so no descriptor keeps a
    // rotated, removed file on the disk.
    bool carry_stdout = false;
    bool carry_stderr = false;
  };
  RotatingFile(std::string path, Options opt);
  ~RotatingFile();  // closes and joins the compression thread
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  Status write(std::string_view data);
  // Empties the file in place under the writer's lock and restarts the size count,
  // so later lines start at offset 0 (no gap) and rotation still comes at max_size.
  Status truncate();
  // Closes the file and waits for pending compression. Later writes are dropped.
  Status close();
  bool closed() const;
  const std::string& path() const { return path_; }
  // Waits until queued compression and clean-up have run (tests).
  void wait_idle();

 private:
  Status open_locked();
  Status rotate_locked();
  void mill();
  void mill_once();

  std::string path_;
  Options opt_;
  mutable std::mutex mu_;
  int fd_ = -1;
  uint64_t size_ = 0;
  bool closed_ = false;
  // The newest backup's stamp: stamps only go forward, so a newer backup never sorts
  // before an older one, even when a freed older stamp could be taken again.
  std::chrono::system_clock::time_point last_stamp_{};

  std::mutex mill_mu_;
  std::condition_variable mill_cv_, idle_cv_;
  bool mill_pending_ = false, mill_busy_ = false, mill_stop_ = false;
  std::thread mill_thread_;
};

// Writes each line to the file, then to standard output (`out`; none when standard
// output is that very file). A file failure does not
// keep the line from standard output; it is reported on the error writer at most
// once per report_every, with the count of failures since the last report.
class FanOutWriter final : public log::Writer {
 public:
  FanOutWriter(std::shared_ptr<RotatingFile> file, std::shared_ptr<log::Writer> out,
               std::shared_ptr<log::Writer> err,
               std::chrono::steady_clock::duration report_every = std::chrono::seconds(60));
  void write(std::string_view line) override;

 private:
  std::shared_ptr<RotatingFile> file_;
  std::shared_ptr<log::Writer> out_, err_;
  std::chrono::steady_clock::duration every_;
  std::mutex mu_;
  bool reported_ = false;
  std::chrono::steady_clock::time_point last_report_{};
  uint64_t suppressed_ = 0;
};

// Hands lines to `out` in batches from its own thread, so that a caller never waits
// for the disk or the reader of standard output: a batch goes out at most `every`
// after its first line, sooner once `flush_at` bytes wait. Lines stay whole and in
// order. flush() writes what waits and returns when it is out; close() (and the
// destructor) flush and stop the thread, and later lines go straight to `out`. Past
// `max_pending` waiting bytes, write() waits for the batch in flight (a stuck reader
// of standard output then holds writers back as a direct write would).
class BufferedWriter final : public log::Writer {
 public:
  explicit BufferedWriter(std::shared_ptr<log::Writer> out,
                          std::chrono::milliseconds every = std::chrono::milliseconds(50),
                          size_t flush_at = 64 * 1024, size_t max_pending = 8 * 1024 * 1024);
  ~BufferedWriter() override;
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;
  void write(std::string_view line) override;
  void flush();
  void close();

 private:
  void run();
  std::shared_ptr<log::Writer> out_;
  std::chrono::milliseconds every_;
  size_t flush_at_, max_pending_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::string pending_;
  uint64_t queued_ = 0, written_ = 0;  // batches handed in / written out, by sequence
  bool flush_now_ = false, stop_ = false, closed_ = false;
  std::mutex out_mu_;  // one batch at a time, also against writes after close
  std::thread thread_;
};

// The first call opens "<data_dir>/qiro.log", points the plain logger at the fan-out
// writer and logs "[log] file logger active: ..."; every call returns that writer. When
// standard output is already appended to that file, lines go to the file only.
// Before the first call the log writer is standard output.
std::shared_ptr<log::Writer> init_file_logger(std::string_view data_dir);
std::shared_ptr<log::Writer> log_writer();
// The writer of the access log: a BufferedWriter over log_writer() once
// init_file_logger ran (log_writer() before). close_file_logger flushes it first.
std::shared_ptr<log::Writer> access_log_writer();
// Closes the log file when init_file_logger opened one.
Status close_file_logger();
// Empties the live log file at `path`: through the file logger when it writes that
// file (the access lines waiting in its batch go out first, so the file keeps only
// later lines), else by truncating the file in place. A missing file is an error.
Status clear_log_file(const std::string& path);

// The plain logger of start-up: "YYYY/MM/DD HH:MM:SS text" lines (UTC) on standard
// error, on the log writer once init_file_logger ran, and information records once
// start-up has made the structured logger the default (set_plain_log_structured).
void plain_log(std::string_view text);
void set_plain_log_structured(bool on);
// "2026/12/14 08:41:04 " for a time point (UTC).
std::string plain_log_prefix(std::chrono::system_clock::time_point t);

// Run-time log switches, both on at start.
bool http_request_log();
void set_http_request_log(bool on);
bool voice_debug_log();
void set_voice_debug_log(bool on);

}  // namespace qirova::config
