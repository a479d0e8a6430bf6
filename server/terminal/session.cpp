/*
 * Runs one terminal session on the calling thread while a Pump relays its data on a second one.
 * RunTerminal checks access, starts the shell, connects the transport's events to the pump and
 * stays in runLoop until that returns an Ending, which holds the audit cause and what the client
 * is told. The relay must be joined before the shell's descriptors are closed, and the session
 * slot is released last.
 */
#include "terminal/session.h"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <thread>

#include "audit/audit.h"
#include "common/log.h"
#include "net/ws.h"
#include "perm/access.h"
#include "terminal/message.h"
#include "terminal/pty.h"
#include "terminal/pump.h"

extern char** environ;

namespace qirova::terminal {

namespace {

using Clock = std::chrono::steady_clock;

// How a session ends: a close frame, or an "exit" message (after the output went out),
// or just the connection closed.
struct Ending {
  std::string cause;
  std::optional<ws::SideClose> close;
  std::optional<std::string> exit;
};

net::WsFrame frame(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// The pump holds the connection, so callbacks that owned the pump could form a cycle keeping both
// alive. With weak pointers an event that comes after the pump is gone does nothing.
void wire(net::WsConn& conn, const std::shared_ptr<Pump>& pump) {
  std::weak_ptr<Pump> weak = pump;
  net::WsConn::Events ev;
  ev.on_message = [weak](std::string&& msg) {
    if (auto p = weak.lock()) p->onMessage(std::move(msg));
  };
  ev.on_read_end = [weak](const net::WsEnd&) {
    if (auto p = weak.lock()) p->onEnd("client gone");
  };
  ev.on_write_end = [weak] {
    if (auto p = weak.lock()) p->onEnd("write failed");
  };
  ev.pull = [weak](std::vector<net::WsFrame>& out, size_t, bool&) {
    auto p = weak.lock();
    return p ? p->pull(out) : false;
  };
  conn.start(std::move(ev));
}

// A pending forced logout found as the session ends.
bool revokedAsItEnded(SessionContext& c, Ending& end) {
  // Called before an ordinary ending is reported, so that a forced logout arriving as the shell
  // exits still gets its own close code instead of an exit message.
  auto cl = c.hub.sideSockets().finish(c.reg->sock);
  if (!cl) return false;
  c.reg->sock->revoke();
  log::info(fmt::format("[terminal] session revoked ({}) as it ended, closing: user={}", cl->text,
                        c.reg->sock->userID()));
  end = Ending{"revoked (" + cl->text + ")", cl, std::nullopt};
  return true;
}

Ending runLoop(SessionContext& c, Pump& pump) {
  auto& sock = *c.reg->sock;
  const auto recheck_every = c.hub.timings().side_recheck;
  auto next_check = Clock::now() + recheck_every;
  Ending end;
  for (;;) {
    // Sleeps until the next timed check or the idle deadline, whichever is earlier, or until the
    // socket is woken. The deadline is computed anew on each pass, so fresh input moves it.
    sock.waitUntil(std::min(next_check, pump.lastActivity() + c.timings.idle));
    auto now = Clock::now();
    if (c.hub.sideSockets().stopping()) return Ending{"server shutdown", ws::SideClose{1001, "server shutdown"}, {}};
    if (pump.finished()) {
      if (revokedAsItEnded(c, end)) return end;
      end.cause = pump.cause();
      if (auto lost = pump.lost()) {
        log::info(fmt::format("[terminal] access re-check failed ({}), closing: user={}", lost->text, sock.userID()));
        end.close = lost;
      } else if (end.cause == "shell exit") {
        // Other causes, such as "client gone", leave both `close` and `exit` empty, and the
        // connection is simply closed.
        end.exit = ExitMessage(pump.exitCode());
      }
      return end;
    }
    if (auto cl = sock.takeClose()) {
      sock.revoke();
      log::info(fmt::format("[terminal] session revoked ({}), closing: user={}", cl->text, sock.userID()));
      return Ending{"revoked (" + cl->text + ")", cl, {}};
    }
    const bool tick = now >= next_check;
    // takeRecheck() stands first so that it is called on a timed tick too, and one check answers
    // both. A poke between ticks leaves next_check as it was.
    if (sock.takeRecheck() || tick) {
      if (tick) next_check = now + recheck_every;
      if (auto lost = ws::Recheck(c.hub.db(), sock, perm::CanAccessTerminal)) {
        sock.revoke();
        log::info(fmt::format("[terminal] access re-check failed ({}), closing: user={}", lost->text, sock.userID()));
        return Ending{"access lost (" + lost->text + ")", lost, {}};
      }
    }
    // lastActivity() is read again because input may have been written since the wait was set up.
    if (now >= pump.lastActivity() + c.timings.idle) {
      if (revokedAsItEnded(c, end)) return end;
      sock.revoke();
      log::info("[terminal] session idle timeout, closing");
      return Ending{"idle", {}, ExitMessage(std::nullopt)};
    }
  }
}

void audit_row(SessionContext& c, std::string_view action, const std::string& details) {
  const auto& uid = c.reg->sock->userID();
  // A failed audit write is logged and the session carries on.
  if (auto st = audit::write_audit_log(c.hub.db(), uid, action, "terminal", uid, details, c.client_ip); !st)
    log::error("[terminal] audit row failed", {{"error", boost::json::string(st.error().message)}});
}

}  // namespace

void RunTerminal(SessionContext c) {
  auto& sock = *c.reg->sock;
  auto& conn = *c.conn;
  // No shell or thread exists yet, so a refusal needs only the close frame and the slot's release.
  if (auto stop = ws::StoppedBeforeStart(c.hub.db(), sock, perm::CanAccessTerminal)) {
    conn.close_with(uint16_t(stop->code), stop->text);
    return c.slot->release();
  }
  std::string path = ShellPath(environ);
  // The same path goes into the environment, so SHELL names the program that really runs.
  auto shell = StartShell(path, ShellEnvironment(environ, path));
  if (!shell) {
    log::error("[terminal] failed to start pty: " + shell.error().message);
    conn.close_with(1000, "", frame(ExitMessage(std::nullopt)));
    return c.slot->release();
  }
  const auto started = Clock::now();
  audit_row(c, "open_terminal", fmt::format("shell {} started (pid {})", path, shell->pid));
  auto pump = std::make_shared<Pump>(c.hub.db(), c.reg->sock, c.conn, shell->pid, shell->master, shell->pidfd,
                                     c.timings);
  // Events may arrive before the relay thread runs: the message stays in the pump's slot and the
  // eventfd remembers the wake-up.
  wire(conn, pump);
  std::thread relay([pump] { pump->run(); });
  Ending end = runLoop(c, *pump);
  pump->stop();
  // EndShellSession closes the master, and its number could then be reused, so the relay must have
  // stopped polling it by then.
  relay.join();

  // The shell's session hears SIGHUP now; the client learns the end meanwhile.
  for (pid_t p : SessionMembers(shell->pid)) ::kill(p, SIGHUP);
  if (end.close) {
    conn.close_with(uint16_t(end.close->code), end.close->text);
  } else if (end.exit) {
    // The writer still pulls after the relay has stopped, so the last output can go out ahead of
    // the exit message. Past the deadline the exit is sent anyway.
    pump->waitDrained(Clock::now() + c.timings.write_deadline);
    conn.close_with(1000, "", frame(*end.exit));
  } else {
    conn.close();
  }
  // Read after the join, so the flag is final and the shell is not waited for twice.
  EndShellSession(*shell, c.timings.kill_grace, pump->shellReaped());
  auto secs = std::chrono::duration<double>(Clock::now() - started).count();
  audit_row(c, "close_terminal", fmt::format("ended: {}; duration {:.1f}s", end.cause, secs));
  c.hub.sideSockets().remove(c.reg->sock);
  c.slot->release();
}

}  // namespace qirova::terminal
