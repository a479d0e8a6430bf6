#pragma once
// The relay between the pty and the WebSocket, on a thread of its own. Output: one
// message in flight; the pty is read again only after the writer pulled for the next
// message. Input: one client message at a time, written to the pty in order; the
// socket is read again only once it was written (a full pty stops the reader).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/ws.h"
#include "terminal/timings.h"
#include "ws/side_sockets.h"

namespace qirova::terminal {

class Pump {
 public:
  using Clock = std::chrono::steady_clock;
  Pump(db::Db& db, ws::SideSocketPtr sock, std::shared_ptr<net::WsConn> conn, pid_t pid, int master, int pidfd,
       const Timings& t);
  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  void run();   // the pump thread
  void stop();  // asks run() to return

  // Transport callbacks (I/O threads; never block).
  void onMessage(std::string&& msg);
  bool pull(std::vector<net::WsFrame>& out);
  void onEnd(const char* cause) { finish(cause); }

  bool finished() const { return done_.load(); }
  std::string cause();
  std::optional<int> exitCode();
  std::optional<ws::SideClose> lost();
  bool shellReaped() const { return reaped_.load(); }
  Clock::time_point lastActivity() const { return Clock::time_point(Clock::duration(activity_.load())); }
  // Waits until no output message is waiting or in flight; false at `until`.
  bool waitDrained(Clock::time_point until);

 private:
  void finish(std::string cause);
  void wake();
  void handleMessage(const std::string& msg);
  bool accessStillFresh();
  void readOutput();
  void writeInput();
  void checkExit();

  db::Db& db_;
  ws::SideSocketPtr sock_;
  std::shared_ptr<net::WsConn> conn_;
  pid_t pid_;
  int master_, pidfd_, efd_;
  Timings t_;

  std::mutex mu_;
  std::condition_variable drained_cv_;
  net::WsFrame slot_;       // the next output message
  bool in_flight_ = false;  // pulled, not yet known to be written
  std::optional<std::string> in_msg_;
  std::string cause_;
  std::optional<int> exit_code_;
  std::optional<ws::SideClose> lost_;

  std::atomic<bool> stop_{false}, done_{false}, reaped_{false};
  std::atomic<Clock::rep> activity_;
  // Pump-thread state.
  std::string in_bytes_;
  size_t in_pos_ = 0;
  bool out_ended_ = false, exited_ = false;
  Clock::time_point out_end_at_{}, exit_at_{}, checked_at_{};
};

}  // namespace qirova::terminal
