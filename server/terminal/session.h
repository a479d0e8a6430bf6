#pragma once
// One terminal session: the shell's pump (pty output to the client, one message in
// flight; client input to the pty in order, the socket read again only once written)
// and the handler loop (forced logouts, pokes and timed re-checks, idle time-out).
#include <memory>
#include <string>

#include "terminal/timings.h"
#include "ws/side_routes.h"

namespace qirova::net {
class WsConn;
}

namespace qirova::terminal {

// One of the process's kMaxSessions slots, given back once (release or destruction).
class SessionSlot {
 public:
  static std::shared_ptr<SessionSlot> take();
  ~SessionSlot() { release(); }
  void release();
  static int inUse();

 private:
  SessionSlot() = default;
  std::atomic<bool> held_{true};
};

struct SessionContext {
  ws::Hub& hub;
  std::shared_ptr<ws::SideRegistration> reg;
  std::shared_ptr<net::WsConn> conn;
  std::shared_ptr<SessionSlot> slot;
  Timings timings;
  std::string client_ip;
};

// Runs the session to its end on the calling thread (a side-socket handler thread).
void RunTerminal(SessionContext c);

}  // namespace qirova::terminal
