// GET /ws/admin-monitor: the last 200 gateway frames, then each new one, to holders
// of manage_system. All writes go through the connection's writer, which pulls
// INIT, PONG and ENTRY frames; a slow client loses entries (its queue holds 256),
// never delays a gateway session. The handler thread does the access re-checks.
#include <boost/json.hpp>
#include <fmt/format.h>

#include <atomic>

#include "auth/jwt.h"
#include "common/encoding.h"
#include "common/log.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "http/middleware.h"
#include "net/ws.h"
#include "perm/perm.h"
#include "ws/side_routes.h"
#include "ws/upgrade.h"

namespace qirova::ws {
namespace json = boost::json;

void RefuseSide(http::Ctx& ctx, int status, std::string_view text) { ctx.json(status, json::object{{"error", text}}); }

// Writes the refusal to ctx itself and returns null, so a caller that gets null has only to
// return. An empty check_failed folds a failed access test into the 403; otherwise the failure is
// answered with 500 and that text.
std::shared_ptr<SideRegistration> AdmitSideSocket(http::Ctx& ctx, Hub& hub, std::string_view secret,
                                                  const AccessTest& access, std::string_view forbidden,
                                                  std::string_view check_failed) {
  auto token = ctx.query("token").value_or("");
  if (token.empty()) return RefuseSide(ctx, 401, "missing token"), nullptr;
  auto v = auth::ParseTokenIssuedAt(token, secret);
  if (!v) return RefuseSide(ctx, 401, "invalid token"), nullptr;
  // Registered before the account is read: a logout or poke during admission stays pending.
  auto reg = std::make_shared<SideRegistration>(hub.sideSockets(), hub.sideSockets().add(v->user_id));
  // Kept on the socket because the token is not passed on to the handler thread.
  reg->sock->issued = v->issued_at;
  auto user = db::find<db::User>(hub.db(), v->user_id);
  // A failed lookup and an absent account get the same 401.
  if (!user || !*user) return RefuseSide(ctx, 401, "user not found"), nullptr;
  if (auth::IssuedBeforeCredentialsChange(v->issued_at, (*user)->credentials_changed_at))
    return RefuseSide(ctx, 401, "invalid token"), nullptr;
  auto ok = access(v->user_id);
  if (!ok && !check_failed.empty()) return RefuseSide(ctx, 500, check_failed), nullptr;
  if (!ok || !*ok) return RefuseSide(ctx, 403, forbidden), nullptr;
  if (!checkOrigin(ctx.req)) {
    http::LogRefusedUpgradeOrigin(ctx);
    ctx.text(403, "text/plain; charset=utf-8", "Forbidden\n");
    return nullptr;
  }
  return reg;
}

// Serves as the access test at admission, just before the start and at every re-check, so the
// three cannot drift apart.
Result<bool> MonitorAccess(std::string_view user_id) { return perm::Has(user_id, perm::kManageSystem); }

namespace {

// Keeps subscription ids apart when one user opens several monitors: user u1 may hold "u1-1" and
// "u1-2" at once.
std::atomic<uint64_t> g_subscription_counter{0};

Frame textFrame(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Joined by hand because each entry already arrives as JSON text. The doubled braces are fmt's
// escape for a literal one.
Frame initFrame(const std::vector<MonitorEntry>& entries, const MonitorStats& st) {
  std::string out = "{\"entries\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += MonitorEntryJSON(entries[i]);
  }
  out += fmt::format("],\"stats\":{{\"buffer_size\":{},\"entries_count\":{},\"subscriber_count\":{}}},\"type\":\"INIT\"}}",
                     st.buffer_size, st.entries_count, st.subscriber_count);
  return textFrame(std::move(out));
}

// What the writer pulls, touched on the connection's strand only (but `pong`).
struct MonitorOut {
  std::shared_ptr<MonitorQueue> queue;
  SideSocketPtr sock;
  // Goes out once, ahead of everything else; stays null when the ring was empty.
  Frame init;
  // Set by the read side and cleared by pull(), so several PINGs arriving before one pull share a
  // single PONG.
  std::atomic<bool> pong{false};
  // Set when either direction ends; it stops pull() and also the handler thread's loop.
  std::atomic<bool> ended{false};
  std::vector<MonitorEntry> scratch;

  // False means the connection is over; true with nothing added only means there is nothing to
  // send now.
  bool pull(std::vector<net::WsFrame>& out) {
    if (ended.load()) return false;
    if (sock->revoked()) return true;  // nothing more goes out; the handler closes
    if (init) out.push_back(std::exchange(init, nullptr));
    if (pong.exchange(false)) {
      static const Frame kPong = textFrame("{\"type\":\"PONG\"}");
      out.push_back(kPong);
    }
    scratch.clear();
    // The queue signals once and then stays silent until drained, so this also re-arms the
    // wake-up.
    queue->drain(scratch);
    for (const auto& e : scratch) out.push_back(textFrame("{\"entry\":" + MonitorEntryJSON(e) + ",\"type\":\"ENTRY\"}"));
    return true;
  }
};

bool isPing(std::string_view msg) { return str::trim(msg) == "PING"; }

// Runs on the handler thread for the whole life of the socket. It sleeps in waitUntil() and leaves
// the loop when the connection ends, the registry stops or access is lost.
void runMonitor(Hub& hub, std::shared_ptr<SideRegistration> reg, std::shared_ptr<net::WsConn> conn) {
  auto& sock = *reg->sock;
  const auto& t = hub.timings();
  // Catches a logout or ban that came in after admission, before any frame is offered.
  if (auto stop = StoppedBeforeStart(hub.db(), sock, MonitorAccess)) {
    conn->close_with(uint16_t(stop->code), stop->text);
    return;
  }
  auto out = std::make_shared<MonitorOut>();
  out->sock = reg->sock;
  // The connection keeps the event callbacks, so a strong pointer in them would form a cycle and
  // it would never be freed.
  std::weak_ptr<net::WsConn> weak_conn = conn;
  const std::string sub_id = fmt::format("{}-{}", sock.userID(), ++g_subscription_counter);
  // Subscribed before the ring is read, so a frame recorded between the two steps is queued rather
  // than missed; it can then show up in INIT and again as an ENTRY.
  out->queue = hub.monitor().Subscribe(sub_id, [weak_conn] {
    if (auto c = weak_conn.lock()) c->wake_writer();
  });
  if (!out->queue) {
    log::error(fmt::format("[monitor] subscription id already taken, closing: id={}", sub_id));
    conn->close_with(1011, "INTERNAL_ERROR");
    return;
  }
  auto recent = hub.monitor().Recent(200);
  // The stats are taken after Subscribe, so subscriber_count includes this client.
  if (!recent.empty() && !sock.revoked()) out->init = initFrame(recent, hub.monitor().Stats());

  std::weak_ptr<SideSocket> weak_sock = reg->sock;
  net::WsConn::Events ev;
  ev.on_message = [out, weak_conn, weak_sock](std::string&& msg) {
    // Only the PING that turns the flag on wakes the writer; later ones find it set.
    if (isPing(msg) && !out->pong.exchange(true))
      if (auto c = weak_conn.lock()) c->wake_writer();
    if (auto c = weak_conn.lock()) c->resume_read();
  };
  auto ended = [out, weak_sock] {
    // Stored before the wake, so the woken loop sees it.
    out->ended.store(true);
    if (auto s = weak_sock.lock()) s->wake();
  };
  ev.on_read_end = [ended](const net::WsEnd&) { ended(); };
  ev.on_write_end = ended;
  ev.pull = [out](std::vector<net::WsFrame>& frames, size_t, bool&) { return out->pull(frames); };
  conn->start(std::move(ev));

  auto next_check = std::chrono::steady_clock::now() + t.side_recheck;
  bool closed = false;
  while (!out->ended.load() && !hub.sideSockets().stopping()) {
    sock.waitUntil(next_check);
    if (out->ended.load() || hub.sideSockets().stopping()) break;
    // A forced close goes before the re-check, so the client gets its code and text rather than
    // whatever the database check would give.
    if (auto c = sock.takeClose()) {
      // Revoked before closing, so pull() hands out no further entries.
      sock.revoke();
      conn->close_with(uint16_t(c->code), c->text);
      log::info(fmt::format("[monitor] session revoked ({}), closing: user={}", c->text, sock.userID()));
      closed = true;
      break;
    }
    const bool tick = std::chrono::steady_clock::now() >= next_check;
    // takeRecheck() comes first so that a due tick also clears a pending poke and one check serves
    // both. A wake with neither goes back to sleep.
    if (!sock.takeRecheck() && !tick) continue;
    // A poke does not move the timer: with a 30 s interval, a poke after 10 s still leaves the
    // next regular check at 30 s.
    if (tick) next_check = std::chrono::steady_clock::now() + t.side_recheck;
    if (auto lost = Recheck(hub.db(), sock, MonitorAccess)) {
      sock.revoke();
      conn->close_with(uint16_t(lost->code), lost->text);
      log::info(fmt::format("[monitor] access re-check failed ({}), closing: user={}", lost->text, sock.userID()));
      closed = true;
      break;
    }
  }
  hub.monitor().Unsubscribe(sub_id);
  // Reached without a code when the client left or the registry is stopping.
  if (!closed) conn->close();
}

}  // namespace

// The hub is held by reference and also used by the handler threads, so it must outlive both.
http::HandlerFn AdminMonitorHandler(std::string secret, Hub& hub) {
  return [secret = std::move(secret), &hub](http::Ctx& ctx) {
    auto reg = AdmitSideSocket(ctx, hub, secret, MonitorAccess, "manage_system required", "permission check failed");
    if (!reg) return;
    auto up = std::make_shared<net::WsUpgrade>();
    up->transport = hub.transport();
    const auto& t = hub.timings();
    up->options.read_limit = 1024;
    up->options.ping_interval = t.side_ping;
    up->options.read_deadline = t.side_ping * 2;
    up->options.write_deadline = t.write_deadline;
    up->options.coalesce = false;
    // Holding reg here keeps the registration alive between this handler's return and the start of
    // the socket's own thread.
    up->on_open = [&hub, reg](std::shared_ptr<net::WsConn> conn) {
      // Re-checks read the database: the socket's own thread, never the I/O thread.
      hub.sideSockets().startHandler([&hub, reg, conn] { runMonitor(hub, reg, conn); });
    };
    ctx.res.status = 101;
    ctx.res.upgrade = std::move(up);
  };
}

}  // namespace qirova::ws
