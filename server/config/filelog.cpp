/*
 * Carries log lines to a rotating file and standard output. A line goes through FanOutWriter to
 * RotatingFile and then to the output writer; access log lines first gather in a BufferedWriter,
 * whose thread passes them to the same fan-out. Rotation happens inside the write that would pass
 * the size limit, while pruning and compression run on the file's own thread. LoggerState holds
 * the shared writers, set once by init_file_logger. At shutdown the buffer must close before the
 * file, because the file drops what arrives later.
 */
#include "config/filelog.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"

namespace fs = std::filesystem;

namespace qirova::config {
namespace {

// Compressing a rotated 50 MiB backup takes about a second of CPU. At default priority it
// takes whole scheduler slices from the threads that answer requests, which shows as
// millisecond stalls in their latency; the backup can wait, so this thread only runs on
// otherwise idle CPU time (it still progresses, slowly, when the CPUs stay busy).
void lower_own_priority() {
#ifdef __linux__
  // Id 0 means the calling thread here, so this has to run on the compression thread itself. If
  // the idle policy is refused, the lowest nice value takes its place.
  sched_param none{};
  if (sched_setscheduler(0, SCHED_IDLE, &none) != 0) (void)setpriority(PRIO_PROCESS, 0, 19);
  pthread_setname_np(pthread_self(), "log-gzip");
#endif
}

// Takes the error number as an argument so that a caller can save errno before a clean-up call
// such as close() changes it.
std::string errno_text(std::string_view what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

// "2026-12-14T08-41-04.123" (UTC): sortable and free of characters file systems dislike.
std::string backup_stamp(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// Reads back what backup_stamp wrote, which is 10 + 1 + 8 + 1 + 3 = 23 characters. Exactly seven
// conversions must succeed; an eighth means a stray character was left over. A nullopt makes
// mill_once leave the file alone.
std::optional<std::chrono::system_clock::time_point> parse_stamp(std::string_view s) {
  if (s.size() != 23) return std::nullopt;
  std::tm tm{};
  int ms = 0;
  char tail = 0;
  std::string str(s);
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms, &tail) != 7)
    return std::nullopt;
  // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm then
  // reads the fields as UTC, matching gmtime_r in backup_stamp.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::time_t secs = timegm(&tm);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
}

struct Names {
  fs::path dir;
  std::string stem;  // "qiro"
  std::string ext;   // ".log"
};

Names split_names(const std::string& path) {
  fs::path p(path);
  Names n;
  // A bare file name has an empty parent path, which could not be listed as a directory; "."
  // stands for the same place.
  n.dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  n.stem = p.stem().string();
  n.ext = p.extension().string();
  return n;
}

// gzip src into src.gz with src's permissions, then remove src.
Status gzip_file(const fs::path& src) {
  const std::string in_path = src.string();
  const std::string out_path = in_path + ".gz";
  // The source is removed only after the compressed file has been closed without error, so a
  // failure at any step before that leaves the plain backup in place.
  int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errno_text("open", in_path, errno));
  struct stat st {};
  mode_t mode = 0644;
  if (::fstat(in, &st) == 0) mode = st.st_mode & 07777;
  // O_TRUNC discards a partial .gz left by an interrupted run. The mode applies only when the file
  // is created, and the umask still limits it.
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(errno_text("create", out_path, e));
  }
  // On success gz owns the descriptor and gzclose closes it; only when gzdopen fails must out be
  // closed here.
  gzFile gz = gzdopen(out, "wb");
  if (!gz) {
    ::close(out);
    ::close(in);
    ::unlink(out_path.c_str());
    return fail("gzip: cannot start compressor for " + out_path);
  }
  std::vector<char> buf(64 * 1024);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // At most 64 KiB is passed at a time, so both casts keep the value.
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // Closing writes the last compressed data, so a full disk may show up only here.
  if (gzclose(gz) != Z_OK) ok = false;
  if (!ok) {
    ::unlink(out_path.c_str());
    return fail("gzip: failed to compress " + in_path);
  }
  // If this fails, both files stay and the next mill_once compresses the plain one again.
  if (::unlink(in_path.c_str()) != 0) return fail(errno_text("remove", in_path, errno));
  return {};
}

}  // namespace

// Starts only the thread; the log file waits for the first write. mill_thread_ is the last member,
// so the mutexes and conditions it uses already exist.
RotatingFile::RotatingFile(std::string path, Options opt) : path_(std::move(path)), opt_(opt) {
  mill_thread_ = std::thread([this] { mill(); });
}

RotatingFile::~RotatingFile() { (void)close(); }

bool RotatingFile::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// Needs mu_ held and no open descriptor. The size starts from what the file already holds, so
// bytes from an earlier run count towards rotation. On failure fd_ stays -1 and the next write
// tries again.
Status RotatingFile::open_locked() {
  fs::path p(path_);
  if (p.has_parent_path()) {
    if (auto st = make_dirs(p.parent_path().string(), 0755); !st)
      return fail(fmt::format("can't make directories for new logfile: {}", st.error().message));
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text("can't open logfile", path_, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(errno_text("can't stat logfile", path_, e));
  }
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return {};
}

// Needs mu_ held. Closes the file, renames it, wakes the compression thread and opens a new file
// under the old path. After a failure fd_ is -1, so the next write opens the path afresh.
Status RotatingFile::rotate_locked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  Names n = split_names(path_);
  using std::chrono::milliseconds;
  // Cut to the precision of the name. Otherwise a last stamp of .123 and a current time of .1234
  // would compare as newer yet give the same name; cut, they are equal and the next line moves on
  // to .124. That line also covers a clock set back.
  std::chrono::system_clock::time_point t = std::chrono::floor<milliseconds>(std::chrono::system_clock::now());
  if (t <= last_stamp_) t = last_stamp_ + milliseconds(1);
  fs::path backup;
  for (int i = 0; i < 1000; ++i) {
    backup = n.dir / (n.stem + "-" + backup_stamp(t) + n.ext);
    std::error_code ec;
    // Both names count as taken, since a compressed backup exists only as .gz.
    if (!fs::exists(backup, ec) && !fs::exists(backup.string() + ".gz", ec)) break;
    t += milliseconds(1);
  }
  last_stamp_ = t;
  // ENOENT means the log was removed from outside: there is nothing to back up, and a new file is
  // opened as usual.
  if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT)
    return fail(errno_text("can't rename log file", path_, errno));
  {
    // mill_mu_ is taken while mu_ is held. The compression thread never takes mu_, so this order
    // cannot deadlock.
    std::lock_guard lk(mill_mu_);
    mill_pending_ = true;
  }
  mill_cv_.notify_one();
  if (auto st = open_locked(); !st) return st;
  // Without this, standard output would go on filling the renamed backup. dup2 also leaves the
  // copy without close-on-exec, so child processes still inherit it.
  if (opt_.carry_stdout) (void)::dup2(fd_, STDOUT_FILENO);
  if (opt_.carry_stderr) (void)::dup2(fd_, STDERR_FILENO);
  return {};
}

Status RotatingFile::write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (closed_) return {};
  if (fd_ < 0) {
    if (auto st = open_locked(); !st) return st;
    {
      std::lock_guard ml(mill_mu_);
      mill_pending_ = true;  // leftovers of an earlier run
    }
    mill_cv_.notify_one();
  }
  // With the limit at 52428800 bytes, a file of 52428700 takes a 100-byte line but rotates before
  // one of 101. An empty file is never rotated, so a line longer than the limit is written whole
  // into it.
  if (size_ > 0 && size_ + data.size() > opt_.max_size) {
    if (auto st = rotate_locked(); !st) return st;
  }
  const char* p = data.data();
  size_t left = data.size();
  // A write may take only part of the data, so the loop goes on from there. size_ grows by what
  // was really written, even if a later round fails.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, hence the fixed EIO.
    if (n <= 0) return fail(errno_text("write", path_, n < 0 ? errno : EIO));
    p += n;
    left -= static_cast<size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
  return {};
}

Status RotatingFile::truncate() {
  std::lock_guard lk(mu_);
  if (fd_ < 0 || closed_) {
    // With no descriptor held, the file is emptied by path. There is no O_CREAT, so a missing file
    // is an error.
    int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return fail(errno_text("truncate", path_, errno));
    ::close(fd);
    return {};
  }
  if (::ftruncate(fd_, 0) != 0) return fail(errno_text("truncate", path_, errno));
  size_ = 0;  // O_APPEND: the next write lands at offset 0
  return {};
}

// May be called again, as the destructor does after an explicit close; the later call finds
// nothing left to do and reports success. The join happens with no lock held, because mill() needs
// mill_mu_ to finish.
Status RotatingFile::close() {
  Status result;
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      closed_ = true;
      if (fd_ >= 0 && ::close(fd_) != 0) result = fail(errno_text("close", path_, errno));
      fd_ = -1;
    }
  }
  {
    std::lock_guard lk(mill_mu_);
    mill_stop_ = true;
  }
  mill_cv_.notify_one();
  if (mill_thread_.joinable() && mill_thread_.get_id() != std::this_thread::get_id()) mill_thread_.join();
  return result;
}

void RotatingFile::wait_idle() {
  std::unique_lock lk(mill_mu_);
  // Checks busy as well as pending, since pending is cleared before the work starts. Stopping also
  // ends the wait.
  idle_cv_.wait(lk, [&] { return (!mill_pending_ && !mill_busy_) || mill_stop_; });
}

void RotatingFile::mill() {
  lower_own_priority();
  std::unique_lock lk(mill_mu_);
  for (;;) {
    mill_cv_.wait(lk, [&] { return mill_pending_ || mill_stop_; });
    // Pending work is checked before the stop flag, so a backup queued just before close() is
    // still handled. The flag is cleared before the unlocked work, so a rotation during it sets
    // the flag again and causes another round.
    if (mill_pending_) {
      mill_pending_ = false;
      mill_busy_ = true;
      lk.unlock();
      mill_once();
      lk.lock();
      mill_busy_ = false;
      idle_cv_.notify_all();
      continue;  // a rotation queued meanwhile still runs before stopping
    }
    if (mill_stop_) break;
  }
  idle_cv_.notify_all();
}

// Removes backups beyond max_backups or older than max_age, then compresses the rest.
void RotatingFile::mill_once() {
  // path_ and opt_ do not change after construction, so they are read here without mu_.
  Names n = split_names(path_);
  struct Backup {
    std::chrono::system_clock::time_point t;
    fs::path plain;    // "<stem>-<stamp><ext>"
    bool has_plain = false;
    bool has_gz = false;
  };
  std::vector<Backup> found;
  std::error_code ec;
  const std::string prefix = n.stem + "-";
  for (fs::directory_iterator it(n.dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    bool gz = name.ends_with(n.ext + ".gz");
    // The live log never matches: "qiro.log" does not start with "qiro-".
    if (!name.starts_with(prefix) || (!gz && !name.ends_with(n.ext))) continue;
    std::string_view mid(name);
    mid.remove_prefix(prefix.size());
    // "qiro-2026-12-14T08-41-04.123.log.gz" loses "qiro-" and ".log.gz", which leaves the
    // 23-character stamp.
    mid.remove_suffix(n.ext.size() + (gz ? 3 : 0));
    auto t = parse_stamp(mid);
    if (!t) continue;
    fs::path plain = n.dir / (prefix + std::string(mid) + n.ext);
    // A plain file and its .gz share one entry, so the pair counts once against max_backups.
    auto same = std::find_if(found.begin(), found.end(), [&](const Backup& b) { return b.plain == plain; });
    if (same == found.end()) {
      found.push_back(Backup{*t, plain});
      same = found.end() - 1;
    }
    (gz ? same->has_gz : same->has_plain) = true;
  }
  // Newest first, so an entry's index is the number of newer backups.
  std::sort(found.begin(), found.end(), [](const Backup& a, const Backup& b) { return a.t > b.t; });
  const auto cutoff = std::chrono::system_clock::now() - opt_.max_age;
  for (size_t i = 0; i < found.size(); ++i) {
    const Backup& b = found[i];
    // With a limit of 5, entries 0 to 4 stay and the rest go. A limit of 0 turns this check off,
    // as a max_age of 0 does the next one.
    bool too_many = opt_.max_backups > 0 && i >= static_cast<size_t>(opt_.max_backups);
    bool too_old = opt_.max_age.count() > 0 && b.t < cutoff;
    if (too_many || too_old) {
      if (b.has_plain) fs::remove(b.plain, ec);
      if (b.has_gz) fs::remove(b.plain.string() + ".gz", ec);
      continue;
    }
    // A plain file beside a .gz means an interrupted compression: the plain one is whole.
    if (opt_.compress && b.has_plain) {
      if (auto st = gzip_file(b.plain); !st)
        log::stderr_writer()->write("[log] compress " + b.plain.string() + ": " + st.error().message + "\n");
    }
  }
}

FanOutWriter::FanOutWriter(std::shared_ptr<RotatingFile> file, std::shared_ptr<log::Writer> out,
                           std::shared_ptr<log::Writer> err, std::chrono::steady_clock::duration report_every)
    : file_(std::move(file)), out_(std::move(out)), err_(std::move(err)), every_(report_every) {}

void FanOutWriter::write(std::string_view line) {
  Status st = file_->write(line);
  if (out_) out_->write(line);
  if (st) return;
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  // reported_ is needed because the steady clock may start near zero at boot, where a default
  // last_report_ would look recent. With 60 seconds between reports, failures at 0, 10, 20 and 70
  // seconds give a report at 0 and one at 70 that mentions 2 more.
  if (reported_ && now - last_report_ < every_) {
    ++suppressed_;
    return;
  }
  std::string msg = "[log] log file write failed: " + st.error().message;
  if (suppressed_ > 0) msg += fmt::format(" ({} more failures since the last report)", suppressed_);
  msg += '\n';
  reported_ = true;
  last_report_ = now;
  suppressed_ = 0;
  err_->write(msg);
}

BufferedWriter::BufferedWriter(std::shared_ptr<log::Writer> out, std::chrono::milliseconds every, size_t flush_at,
                               size_t max_pending)
    : out_(std::move(out)), every_(every), flush_at_(flush_at), max_pending_(max_pending) {
  thread_ = std::thread([this] { run(); });
}

BufferedWriter::~BufferedWriter() { close(); }

void BufferedWriter::write(std::string_view line) {
  std::unique_lock lk(mu_);
  // After close there is no thread left to take batches, so the caller writes itself. mu_ is
  // released first, and out_mu_ keeps such writes apart.
  if (closed_) {
    lk.unlock();
    std::lock_guard o(out_mu_);
    out_->write(line);
    return;
  }
  // The check comes before the append, so the buffer may pass max_pending_ by the line being
  // added, and a single huge line is still accepted.
  done_.wait(lk, [&] { return pending_.size() < max_pending_ || closed_; });
  if (closed_) {
    lk.unlock();
    std::lock_guard o(out_mu_);
    out_->write(line);
    return;
  }
  // queued_ counts batches, not lines: only a line that finds the buffer empty starts a new one.
  // The thread needs waking just then, to start gathering, or at flush_at_, to stop gathering
  // early.
  bool first = pending_.empty();
  pending_.append(line);
  if (first) ++queued_;
  if (first || pending_.size() >= flush_at_) {
    if (pending_.size() >= flush_at_) flush_now_ = true;
    wake_.notify_one();
  }
}

void BufferedWriter::flush() {
  std::unique_lock lk(mu_);
  if (closed_) return;
  // A batch already taken but not yet written still has written_ below queued_, so flush waits for
  // it too. With everything written it returns at once, and the flag left set merely sends the
  // next batch out without gathering.
  const uint64_t target = queued_;
  flush_now_ = true;
  wake_.notify_one();
  done_.wait(lk, [&] { return written_ >= target || closed_; });
}

// Only the first call joins the thread; mu_ is released before that because run() needs it to
// finish.
void BufferedWriter::close() {
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void BufferedWriter::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait(lk, [&] { return !pending_.empty() || stop_; });
    if (!stop_ && !flush_now_) {
      // Gather for a while after the first line of a batch.
      wake_.wait_for(lk, every_, [&] { return flush_now_ || stop_; });
    }
    flush_now_ = false;
    std::string batch;
    // Takes the whole batch in one step, so callers fill a fresh string while the slow write runs
    // without mu_. The sequence number is read under the same lock, as queued_ may grow during the
    // write.
    batch.swap(pending_);
    const uint64_t seq = queued_;
    lk.unlock();
    {
      std::lock_guard o(out_mu_);
      if (!batch.empty()) out_->write(batch);
    }
    lk.lock();
    written_ = seq;
    done_.notify_all();
    // Lines that arrived during the last write get another round first. closed_ is set under mu_
    // with nothing pending, so a line is either in a batch that goes out or written directly after
    // it. The second notify frees callers waiting in write() or flush().
    if (stop_ && pending_.empty()) {
      closed_ = true;
      done_.notify_all();
      return;
    }
  }
}

namespace {

// mu guards the four pointers; structured is atomic and read without it.
struct LoggerState {
  std::mutex mu;
  std::once_flag once;
  std::shared_ptr<RotatingFile> file;
  std::shared_ptr<log::Writer> writer;        // the package's log writer
  std::shared_ptr<log::Writer> plain_writer;  // where plain_log writes before structured
  std::shared_ptr<BufferedWriter> access;     // the access log's batches onto `writer`
  std::atomic<bool> structured{false};
};

LoggerState& logger_state() {
  static LoggerState s;
  return s;
}

// Atomic, so that any thread can read a switch without a lock while another changes it.
std::atomic<bool> g_http_request_log{true};
std::atomic<bool> g_voice_debug_log{true};

}  // namespace

std::shared_ptr<log::Writer> log_writer() {
  auto& s = logger_state();
  std::lock_guard lk(s.mu);
  return s.writer ? s.writer : log::stdout_writer();
}

// Standard output already appended to the log file (the restart and update scripts start
// the server that way): writing each line to both would write it there twice.
bool descriptor_is_file(int fd, const std::string& path) {
  // Compares device and inode, so links and other spellings of the path match as well. A log file
  // that does not exist yet gives false.
  struct stat out{}, file{};
  return ::fstat(fd, &out) == 0 && ::stat(path.c_str(), &file) == 0 && out.st_dev == file.st_dev &&
         out.st_ino == file.st_ino;
}

std::shared_ptr<log::Writer> init_file_logger(std::string_view data_dir) {
  auto& s = logger_state();
  // Only the first call's data_dir counts; later calls just return the writer.
  std::call_once(s.once, [&] {
    std::string path = join_path(data_dir, "qiro.log");
    RotatingFile::Options opt;
    opt.carry_stdout = descriptor_is_file(STDOUT_FILENO, path);
    opt.carry_stderr = descriptor_is_file(STDERR_FILENO, path);
    auto file = std::make_shared<RotatingFile>(path, opt);
    auto out = opt.carry_stdout ? nullptr : log::stdout_writer();
    auto fan = std::make_shared<FanOutWriter>(file, std::move(out), log::stderr_writer());
    {
      // The lock must end before plain_log below, which takes the same non-recursive mutex.
      std::lock_guard lk(s.mu);
      s.file = file;
      s.writer = fan;
      s.plain_writer = fan;
      s.access = std::make_shared<BufferedWriter>(fan);
    }
    // The limits in this text are typed in, not read from opt, so they must change together with
    // the defaults in Options.
    plain_log(fmt::format("[log] file logger active: path={} maxSize=50MB maxBackups=5 maxAge=30d compress=true",
                          path));
  });
  return log_writer();
}

std::shared_ptr<log::Writer> access_log_writer() {
  auto& s = logger_state();
  std::lock_guard lk(s.mu);
  if (s.access) return s.access;
  return s.writer ? s.writer : log::stdout_writer();
}

Status close_file_logger() {
  auto& s = logger_state();
  std::shared_ptr<RotatingFile> f;
  std::shared_ptr<BufferedWriter> access;
  {
    // The pointers are copied so that the slow closing runs without the lock. They stay set
    // afterwards: later lines still reach standard output through the fan-out, while the file
    // ignores them.
    std::lock_guard lk(s.mu);
    f = s.file;
    access = s.access;
  }
  if (access) access->close();  // its last lines reach the file before it closes
  if (!f) return {};
  return f->close();
}

Status clear_log_file(const std::string& path) {
  auto& s = logger_state();
  std::shared_ptr<RotatingFile> f;
  std::shared_ptr<BufferedWriter> access;
  {
    std::lock_guard lk(s.mu);
    f = s.file;
    access = s.access;
  }
  std::error_code ec;
  // Equal strings settle the usual case; equivalent() catches another spelling such as
  // "./data/qiro.log". With ec it returns false instead of throwing when a file is missing.
  if (f && (f->path() == path || fs::equivalent(fs::path(f->path()), fs::path(path), ec))) {
    if (access) access->flush();
    return f->truncate();
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return fail(errno_text("truncate", path, errno));
  ::close(fd);
  return {};
}

std::string plain_log_prefix(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void plain_log(std::string_view text) {
  auto& s = logger_state();
  if (s.structured.load()) {
    log::info(text);
    return;
  }
  std::shared_ptr<log::Writer> w;
  {
    std::lock_guard lk(s.mu);
    // Picks the writer under the lock but writes after releasing it, so slow output does not block
    // other users of the state.
    w = s.plain_writer ? s.plain_writer : log::stderr_writer();
  }
  std::string line = plain_log_prefix(std::chrono::system_clock::now());
  line += text;
  // The prefix makes the line non-empty, so back() is valid even for empty text.
  if (line.back() != '\n') line += '\n';
  w->write(line);
}

void set_plain_log_structured(bool on) { logger_state().structured.store(on); }

bool http_request_log() { return g_http_request_log.load(); }
void set_http_request_log(bool on) { g_http_request_log.store(on); }
bool voice_debug_log() { return g_voice_debug_log.load(); }
void set_voice_debug_log(bool on) { g_voice_debug_log.store(on); }

}  // namespace qirova::config
