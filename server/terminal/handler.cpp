/*
 * Admits a terminal socket, reserves a session slot and prepares the upgrade; once the connection
 * opens, RunTerminal takes over on a handler started through the hub's side sockets.
 */
#include "terminal/handler.h"

#include "net/ws.h"
#include "perm/access.h"
#include "terminal/session.h"
#include "ws/side_routes.h"

namespace qirova::terminal {

http::HandlerFn TerminalHandler(std::string secret, ws::Hub& hub, Timings t) {
  return [secret = std::move(secret), &hub, t](http::Ctx& ctx) {
    auto reg = ws::AdmitSideSocket(ctx, hub, secret, perm::CanAccessTerminal, "terminal access denied", "");
    if (!reg) return;
    // Taken only after admission, so refused callers use up no slot. The callbacks carry it on
    // into the session.
    auto slot = SessionSlot::take();
    if (!slot) return ws::RefuseSide(ctx, 429, "max terminal sessions reached");
    auto up = std::make_shared<net::WsUpgrade>();
    up->transport = hub.transport();
    up->options.read_limit = kMaxMessage;
    up->options.ping_interval = t.ping;
    // Two ping intervals, so one late or lost reply does not end the connection.
    up->options.read_deadline = t.ping * 2;
    up->options.write_deadline = t.write_deadline;
    up->options.coalesce = false;
    up->on_open = [&hub, reg, slot, t, ip = ctx.client_ip](std::shared_ptr<net::WsConn> conn) {
      // The shell and the re-checks never run on an I/O thread.
      hub.sideSockets().startHandler([&hub, reg, slot, t, ip, conn] {
        RunTerminal(SessionContext{hub, reg, conn, slot, t, ip});
      });
    };
    ctx.res.status = 101;
    ctx.res.upgrade = std::move(up);
  };
}

}  // namespace qirova::terminal
