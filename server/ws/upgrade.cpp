#include "ws/upgrade.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "auth/account_gate.h"
#include "auth/jwt.h"
#include "common/encoding.h"
#include "common/log.h"
#include "db/sqlite.h"
#include "http/middleware.h"
#include "legal/legal.h"
#include "legal/middleware.h"
#include "net/ws.h"
#include "presence/presence.h"
#include "ws/error.h"
#include "ws/hello.h"
#include "ws/ready.h"
#include "ws/version.h"

namespace qirova::ws {
namespace json = boost::json;

namespace {

constexpr size_t kGatewayUnsentBytes = 4096;

void refuse(http::Ctx& ctx, std::string_view message) {
  ctx.json(401, json::object{{"error", json::object{{"code", "UNAUTHORIZED"}, {"message", message}}}});
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// nullopt + missing=true: no such row; nullopt + missing=false: read error.
std::optional<auth::AccountGate> read_user(db::Db& db, std::string_view user_id, bool& missing) {
  auto row = auth::ReadAccountGate(db, user_id);
  missing = row && !*row;
  return row ? std::move(*row) : std::nullopt;
}

std::string go_list(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

struct Handshake {
  Hub& hub;
  std::shared_ptr<net::WsConn> conn;
  std::string user_id;
  auth::IssuedAt issued;
  std::string client_protocol;
  std::string ip;

  void gate_close(int code, std::string_view reason, Frame first = nullptr) {
    conn->close_with(static_cast<uint16_t>(code), std::string(reason), std::move(first));
  }

  // The gates before a session exists: protocol, account, ban, credentials, legal
  // consent. The account row when every gate passed (the connection is closed otherwise).
  std::optional<auth::AccountGate> pass_first_gates() {
    std::string server_protocol = ProtocolVersion();
    if (!client_protocol.empty() && !server_protocol.empty() && server_protocol != "dev" &&
        client_protocol != server_protocol) {
      log::info(fmt::format("WS protocol mismatch: client={} server={} user={}", client_protocol, server_protocol, user_id));
      gate_close(4426, "PROTOCOL_MISMATCH");
      return std::nullopt;
    }
    bool missing = false;
    auto row = read_user(hub.db(), user_id, missing);
    if (!row) {
      auto [code, reason] = userReadClose(missing);
      gate_close(code, reason);
      return std::nullopt;
    }
    if (row->banned) {
      gate_close(4403, "BANNED");
      log::info(fmt::format("WS ban gate: user={}", user_id));
      return std::nullopt;
    }
    if (auth::IssuedBeforeCredentialsChange(issued, row->credentials_changed_at)) {
      gate_close(4401, "UNAUTHORIZED");
      log::info(fmt::format("WS credentials gate: user={}", user_id));
      return std::nullopt;
    }
    auto docs = legal::CheckMissing(row->eula, row->privacy);
    if (docs.empty()) return row;
    json::array m;
    for (auto& d : docs) m.emplace_back(d);
    json::object urls = legal::ConsentURLs();
    SortKeys(urls);
    json::object p{{"current_versions", json::object{{"eula", legal::kEulaCurrentVersion},
                                                     {"privacy", legal::kPrivacyCurrentVersion}}},
                   {"missing", std::move(m)},
                   {"urls", std::move(urls)}};
    auto f = NewEnvelope("LEGAL_CONSENT_REQUIRED", p);
    gate_close(4003, "LEGAL_CONSENT_REQUIRED", f ? *f : nullptr);
    log::info(fmt::format("WS legal gate: user={} missing={}", user_id, go_list(docs)));
    return std::nullopt;
  }

  void run() {
    auto row = pass_first_gates();
    if (!row) return;
    auto s = Session::Create(SessionInit{{}, user_id, ip, conn, &hub});
    // HELLO is the first frame: queued before registration lets fan-outs reach the
    // session. A gate that closes it below sends only its close frame.
    (void)SendHello(*s);
    hub.Register(s);
    while (!s->waitRegistered(std::chrono::milliseconds(50))) {
      if (hub.stopping()) return conn->close();
    }
    // Re-check now that revocations can reach the session.
    bool missing = false;
    auto again = read_user(hub.db(), user_id, missing);
    if (!again) {
      auto [code, reason] = userReadClose(missing);
      return s->closeWith(code, reason);
    }
    if (again->banned) {
      s->closeWith(4403, "BANNED");
      log::info(fmt::format("WS ban gate (banned during upgrade): user={}", user_id));
      return;
    }
    if (auth::IssuedBeforeCredentialsChange(issued, again->credentials_changed_at)) {
      s->closeWith(4401, "UNAUTHORIZED");
      log::info(fmt::format("WS credentials gate (password changed during upgrade): user={}", user_id));
      return;
    }
    // Only a user who passed every gate shows as online; dnd and idle stay.
    if (row->status == "offline") (void)presence::MarkOnline(hub.db(), user_id);

    s->setMonitorName(again->username);
    s->startIO();
    if (!SendReady(*s)) SendError(*s, "INTERNAL_ERROR", "Failed to initialise session");
  }
};

}  // namespace

std::pair<int, std::string> userReadClose(bool row_missing) {
  if (row_missing) return {4410, "ACCOUNT_REMOVED"};
  return {4401, "UNAUTHORIZED"};
}

bool checkOrigin(const http::Request& req) {
  auto origin = req.headers.get_or("Origin");
  if (origin.empty() || origin == "null") return true;
  if (origin.starts_with("file://")) return true;
  auto u = boost::urls::parse_uri(origin);
  if (!u) return false;
  std::string host(u->encoded_host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  std::string with_port(u->encoded_host_and_port());
  return iequal(with_port, req.host);
}

http::HandlerFn UpgradeHandler(std::string secret, Hub& hub) {
  return [secret = std::move(secret), &hub](http::Ctx& ctx) {
    auto token = ctx.query("token").value_or("");
    if (token.empty()) return refuse(ctx, "Missing token");
    auto v = auth::ParseTokenIssuedAt(token, secret);
    if (!v) return refuse(ctx, "Invalid token");
    if (!checkOrigin(ctx.req)) {
    http::LogRefusedUpgradeOrigin(ctx);
      ctx.text(403, "text/plain; charset=utf-8", "Forbidden\n");
      return;
    }
    auto up = std::make_shared<net::WsUpgrade>();
    up->transport = hub.transport();
    const auto& t = hub.timings();
    up->options.ping_interval = t.ping_interval;
    up->options.read_deadline = t.read_deadline;
    up->options.write_deadline = t.write_deadline;
    // A session's frames wait in its queue, where broadcasts are dropped and their lateness
    // is measured: the kernel keeps a few KiB unsent, so even a link that takes a few hundred
    // bytes a second has the close of a resync within a minute of it.
    up->options.kernel_unsent_bytes = kGatewayUnsentBytes;
    auto hs = std::make_shared<Handshake>(Handshake{hub, nullptr, v->user_id, v->issued_at, ctx.query("p").value_or(""),
                                                    ctx.client_ip.empty() ? ctx.req.peer_ip : ctx.client_ip});
    up->on_open = [hs](std::shared_ptr<net::WsConn> conn) {
      hs->conn = std::move(conn);
      // The gates read the database: off the I/O thread.
      if (!hs->hub.post([hs] { hs->run(); })) hs->conn->close();
    };
    ctx.res.status = 101;
    ctx.res.upgrade = std::move(up);
  };
}

}  // namespace qirova::ws
