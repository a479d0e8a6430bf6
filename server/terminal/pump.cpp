/*
 * Relays bytes between a pty master and a WebSocket from one poll loop in run(), while transport
 * callbacks on other threads only exchange single slots with it under mu_ and wake it through an
 * eventfd. Client text passes from onMessage through handleMessage to writeInput; shell output
 * passes from readOutput through slot_ to pull. finish() records why the relay ended and wakes the
 * side socket, so that the session's thread can read the result.
 */
#include "terminal/pump.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/encoding.h"
#include "common/log.h"
#include "perm/access.h"
#include "terminal/message.h"
#include "terminal/pty.h"

namespace qirova::terminal {

Pump::Pump(db::Db& db, ws::SideSocketPtr sock, std::shared_ptr<net::WsConn> conn, pid_t pid, int master, int pidfd,
           const Timings& t)
    : db_(db), sock_(std::move(sock)), conn_(std::move(conn)), pid_(pid), master_(master), pidfd_(pidfd),
      efd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), t_(t), activity_(Clock::now().time_since_epoch().count()),
      checked_at_(Clock::now()) {}

// Only the eventfd belongs to the pump; the session closes master and pidfd after the relay thread
// has been joined.
Pump::~Pump() {
  if (efd_ >= 0) ::close(efd_);
}

void Pump::wake() {
  uint64_t one = 1;
  if (efd_ >= 0) (void)!::write(efd_, &one, sizeof one);
}

void Pump::stop() {
  stop_.store(true);
  wake();
}

// The first cause wins, since done_ is tested and set under the lock. cause_ is stored before
// done_, so a thread that sees finished() also finds the cause.
void Pump::finish(std::string cause) {
  {
    std::lock_guard lk(mu_);
    if (done_.load()) return;
    cause_ = std::move(cause);
    done_.store(true);
  }
  wake();
  sock_->wake();
}

std::string Pump::cause() {
  std::lock_guard lk(mu_);
  return cause_;
}
std::optional<int> Pump::exitCode() {
  std::lock_guard lk(mu_);
  return exit_code_;
}
std::optional<ws::SideClose> Pump::lost() {
  std::lock_guard lk(mu_);
  return lost_;
}

void Pump::onMessage(std::string&& msg) {
  {
    std::lock_guard lk(mu_);
    in_msg_ = std::move(msg);
  }
  wake();
}

bool Pump::pull(std::vector<net::WsFrame>& out) {
  bool moved = false;
  {
    std::lock_guard lk(mu_);
    // Called again by the writer: whatever it pulled before is written.
    if (in_flight_) in_flight_ = false, moved = true;
    if (slot_) {
      // After a revocation the message is dropped, yet slot_ is still cleared; otherwise
      // waitDrained would wait for it until its deadline.
      if (!sock_->revoked()) {
        out.push_back(std::move(slot_));
        in_flight_ = true;
      }
      slot_.reset();
      moved = true;
    }
  }
  drained_cv_.notify_all();
  // run() leaves the pty out of its poll while output is pending, so it must be woken to look at
  // the slot again.
  if (moved) wake();
  return true;
}

bool Pump::waitDrained(Clock::time_point until) {
  std::unique_lock lk(mu_);
  return drained_cv_.wait_until(lk, until, [&] { return !slot_ && !in_flight_; });
}

// At most one database check per input_recheck, so a burst of keystrokes shares one. On a loss the
// socket is revoked first to stop the relay, and lost_ is set before finish() so that the session
// finds it.
bool Pump::accessStillFresh() {
  auto now = Clock::now();
  if (now - checked_at_ <= t_.input_recheck) return true;
  checked_at_ = now;
  auto lost = ws::SideAccessLost(db_, sock_->userID(), sock_->issued, perm::CanAccessTerminal);
  if (!lost) return true;
  sock_->revoke();
  {
    std::lock_guard lk(mu_);
    lost_ = *lost;
  }
  finish("access lost");
  return false;
}

// Malformed, unknown or out-of-range messages are ignored and reading resumes. Accepted input
// returns early and leaves the socket paused until writeInput has finished.
void Pump::handleMessage(const std::string& msg) {
  auto m = ParseTerminalMsg(msg);
  if (m && m->type == "input" && !sock_->revoked()) {
    auto bytes = enc::unbase64(m->data);
    if (bytes && !bytes->empty()) {
      if (!accessStillFresh()) return;
      in_bytes_ = std::move(*bytes);
      in_pos_ = 0;
      return;  // the socket is read again once these are written
    }
  } else if (m && m->type == "resize" && m->cols && m->rows && m->cols <= kMaxCols && m->rows <= kMaxRows) {
    (void)SetWindowSize(master_, m->rows, m->cols);
  }
  conn_->resume_read();
}

void Pump::writeInput() {
  ssize_t w = ::write(master_, in_bytes_.data() + in_pos_, in_bytes_.size() - in_pos_);
  if (w < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    return finish("pty write failed");
  }
  // The pty may take only part: if 4 of 10 bytes fit, in_pos_ becomes 4 and the other 6 wait for
  // the next POLLOUT.
  in_pos_ += size_t(w);
  if (in_pos_ < in_bytes_.size()) return;
  in_bytes_.clear();
  in_pos_ = 0;
  // Only input that was fully written counts as activity; output alone does not postpone the idle
  // time-out.
  activity_.store(Clock::now().time_since_epoch().count());
  conn_->resume_read();
}

void Pump::readOutput() {
  char buf[kOutputChunk];
  ssize_t r = ::read(master_, buf, sizeof buf);
  if (r > 0) {
    if (sock_->revoked()) return;  // nothing more is relayed
    {
      std::lock_guard lk(mu_);
      // slot_ is free here because run() reads only when out_free was true, and no other thread
      // fills it.
      slot_ = std::make_shared<const std::string>(OutputMessage(std::string_view(buf, size_t(r))));
    }
    conn_->wake_writer();
    return;
  }
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (r < 0 && errno != EIO) log::info(std::string("[terminal] pty read error: ") + std::strerror(errno));
  out_ended_ = true;  // EIO: every holder of the terminal's other side has closed it
  out_end_at_ = Clock::now();
}

void Pump::checkExit() {
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return;
  exited_ = true;
  reaped_.store(true);
  exit_at_ = Clock::now();
  std::lock_guard lk(mu_);
  exit_code_ = ExitCode(st);
}

void Pump::run() {
  auto left_ms = [](Clock::time_point at) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count();
    return int(std::max<int64_t>(ms, 0));
  };
  while (!stop_.load() && !done_.load()) {
    bool out_free = false;
    std::optional<std::string> msg;
    {
      std::lock_guard lk(mu_);
      out_free = !slot_ && !in_flight_;
      // The next message is taken only after the previous input was written out, which keeps the
      // order.
      if (in_bytes_.empty()) msg = std::exchange(in_msg_, std::nullopt);
    }
    if (msg) {
      handleMessage(*msg);
      continue;
    }
    short ev = 0;
    if (!out_ended_ && out_free) ev |= POLLIN;
    if (!in_bytes_.empty()) ev |= POLLOUT;
    // poll reports POLLHUP and POLLERR even when no event was asked for, so an idle master is
    // passed as -1; otherwise a hung-up pty would make this loop spin.
    pollfd fds[3] = {{efd_, POLLIN, 0}, {ev ? master_ : -1, ev, 0}, {exited_ ? -1 : pidfd_, POLLIN, 0}};
    int timeout = -1;
    if (pidfd_ < 0 && !exited_) timeout = 100;
    // Deadlines count from the moment of the exit or the end of output, so wake-ups in between do
    // not extend them.
    if (exited_) timeout = left_ms(exit_at_ + t_.exit_wait);
    if (out_ended_ && !exited_) timeout = left_ms(out_end_at_ + t_.exit_wait);
    int n = ::poll(fds, 3, timeout);
    if (n < 0 && errno != EINTR) return finish("poll failed");
    if (fds[0].revents) {
      uint64_t v;
      (void)!::read(efd_, &v, sizeof v);
    }
    short got = fds[1].revents;
    if ((got & (POLLOUT | POLLERR | POLLHUP)) && !in_bytes_.empty()) writeInput();
    // After a hangup, buffered output can still be read; reading goes on until read() itself
    // reports the end.
    if ((got & (POLLIN | POLLERR | POLLHUP)) && out_free && !out_ended_) readOutput();
    if (!exited_ && (pidfd_ < 0 || (fds[2].revents & POLLIN))) checkExit();
    auto now = Clock::now();
    // The exit waits for the remaining output, but a background process that holds the terminal
    // open can delay it by no more than exit_wait.
    if (exited_ && (out_ended_ || now >= exit_at_ + t_.exit_wait)) return finish("shell exit");
    if (out_ended_ && !exited_ && now >= out_end_at_ + t_.exit_wait) return finish("output ended");
  }
}

}  // namespace qirova::terminal
