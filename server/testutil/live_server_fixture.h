#pragma once
// Test harness for route tests seen from outside: the real binary on port 0, users
// and fixture rows written straight into its database file, REST calls signed with
// tokens of the server's own secret, and WebSocket sessions read frame by frame.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth/jwt.h"
#include "common/timeutil.h"
#include "db/sqlite.h"
#include "testutil/http_client.h"
#include "testutil/test_server.h"
#include "testutil/ws_client.h"
#include "testutil/wait.h"

namespace qirova::testfix {

namespace json = boost::json;
using namespace std::chrono_literals;
using Frames = std::vector<json::object>;

inline const std::string kLiveSecret = "live-route-test-secret-5c0e91d7a2b84f36";

template <class R>
void must(const R& r) {
  if (!r) throw std::runtime_error(r.error().message);
}

struct Reply {
  int status = 0;
  json::value body;
  std::string raw{};
  const json::value& at(std::string_view k) const { return body.at(k); }
  const json::object& error() const { return body.at("error").as_object(); }
};

class LiveServer {
 public:
  // tls: the server's own TLS mode (https and wss on its port).
  explicit LiveServer(std::map<std::string, std::string> env = {}, bool tls = false) {
    testutil::TestServerOptions opt;
    opt.tls = tls;
    opt.env = std::move(env);
    opt.env["JWT_SECRET"] = kLiveSecret;
    opt.env["EMAIL_ENABLED"] = "false";
    auto data = opt.env.contains("DATA_DIR") ? std::filesystem::path(opt.env["DATA_DIR"]) : std::filesystem::path();
    auto s = testutil::TestServer::start(opt);
    if (!s) throw std::runtime_error(s.error().message);
    server = std::move(*s);
    if (data.empty()) data = server->data_dir();  // a DATA_DIR of the test's own outlives one server
    auto d = db::Db::open((data / "qiro.db").string());
    if (!d) throw std::runtime_error(d.error().message);
    db = std::move(*d);
    must(db->exec_script("PRAGMA busy_timeout=5000;"));
  }

  void user(const std::string& id, const std::string& role = "member") {
    must(db->exec(
        "INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
        "signed_privacy_version, created_at) VALUES (?, ?, 'x', ?, ?, 'offline', '2026-10-16', '2026-10-16', ?)",
        id, "name-" + id, "nick-" + id, role, time::format_rfc3339(time::now())));
  }
  // A server_settings row written beside the server, then waited past the server's check
  // for other connections' writes (testutil::settings_written; other writes call it too).
  void setting(const std::string& key, const std::string& value) {
    must(db->exec("INSERT INTO server_settings (key, value, updated_at) VALUES (?, ?, '2026-01-01T00:00:00Z') "
                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                  key, value));
    testutil::settings_written();
  }
  static std::string token(const std::string& uid) { return *auth::GenerateAccessToken(uid, kLiveSecret, 600); }

  Reply call(const std::string& method, const std::string& path, const std::string& uid,
             std::optional<std::string> body = std::nullopt) {
    testutil::HttpRequest req = server->request(path, method);
    req.headers = {{"Authorization", "Bearer " + token(uid)}, {"Content-Type", "application/json"}};
    req.body = std::move(body);
    return to_reply(testutil::http_do(req));
  }
  // An answer as status, raw text and parsed body (null when not JSON).
  static Reply to_reply(const Result<testutil::HttpResponse>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.raw = r->body;
    json::error_code ec;
    out.body = json::parse(r->body, ec);
    if (ec) out.body = nullptr;
    return out;
  }
  Reply call(const std::string& method, const std::string& path, const std::string& uid, const json::value& body) {
    return call(method, path, uid, std::optional<std::string>(json::serialize(body)));
  }

  // A channel made by an owner through POST /api/channels; its id.
  std::string channel(const std::string& owner, json::object body) {
    auto r = call("POST", "/api/channels", owner, json::value(std::move(body)));
    EXPECT_EQ(r.status, 201) << r.raw;
    if (r.status != 201) return {};
    return std::string(r.body.at("channel").at("id").as_string());
  }

  // A session past READY; nullptr when the upgrade was refused.
  std::unique_ptr<testutil::WsClient> connect(const std::string& uid) {
    testutil::WsOptions o;
    o.tls = server->tls();
    auto r = testutil::ws_connect(server->port(), "/ws?token=" + token(uid) + "&p=B3", o);
    if (!r || r->status != 101) {
      ADD_FAILURE() << "upgrade refused: " << (r ? std::to_string(r->status) + " " + r->body : r.error().message);
      return nullptr;
    }
    auto c = std::move(r->client);
    pending(*c).clear();  // a new client may reuse a closed one's address
    if (!until(*c, "READY")) ADD_FAILURE() << "no READY for " << uid;
    return c;
  }

  // Frames read but not yet handed out, per client (one message may carry several).
  static std::deque<json::object>& pending(testutil::WsClient& c) {
    static std::map<const testutil::WsClient*, std::deque<json::object>> m;
    return m[&c];
  }
  // The next frame within `limit`; nullopt on timeout or a closed connection.
  static std::optional<json::object> next_frame(testutil::WsClient& c, std::chrono::steady_clock::time_point end) {
    auto& q = pending(c);
    for (int i = 0; i < 2000 && q.empty() && std::chrono::steady_clock::now() < end; ++i) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto frames = c.read_frames(std::max(left, 1ms));
      if (!frames) return std::nullopt;
      for (auto& f : *frames) q.push_back(json::parse(f).as_object());
    }
    if (q.empty()) return std::nullopt;
    auto f = std::move(q.front());
    q.pop_front();
    return f;
  }
  // Frames until one with `op` arrives (bounded in count and time); the skipped ones go to `seen`.
  static std::optional<json::object> until(testutil::WsClient& c, std::string_view op,
                                           std::chrono::milliseconds limit = testutil::kPatience,
                                           Frames* seen = nullptr) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 20000; ++i) {
      auto f = next_frame(c, end);
      if (!f) return std::nullopt;
      if (f->at("op").as_string() == op) return f;
      if (seen) seen->push_back(std::move(*f));
    }
    return std::nullopt;
  }
  // Every frame that arrives within the window.
  static Frames collect(testutil::WsClient& c, std::chrono::milliseconds window) {
    Frames out;
    auto end = std::chrono::steady_clock::now() + window;
    for (int i = 0; i < 20000; ++i) {
      auto f = next_frame(c, end);
      if (!f) break;
      out.push_back(std::move(*f));
    }
    return out;
  }
  // Frames until `done(frames so far)` holds, however late they come (the limit only
  // catches a hang), then whatever else comes within `settle`: for tests that also check
  // that nothing more came. Events that must arrive are waited for this way, never by
  // collecting for a fixed time.
  template <class Done>
  static Frames collect_until(testutil::WsClient& c, Done done, std::chrono::milliseconds settle = 300ms) {
    Frames out;
    const auto end = std::chrono::steady_clock::now() + testutil::kPatience;
    for (int i = 0; i < 20000 && !done(static_cast<const Frames&>(out)); ++i) {
      auto f = next_frame(c, end);
      if (!f) break;
      out.push_back(std::move(*f));
    }
    for (auto& f : collect(c, settle)) out.push_back(std::move(f));
    return out;
  }
  // The same, until the frames hold at least the given number of each op.
  static Frames collect_until(testutil::WsClient& c, const std::vector<std::pair<std::string, size_t>>& wanted,
                              std::chrono::milliseconds settle = 300ms) {
    return collect_until(
        c,
        [&](const Frames& got) {
          for (const auto& [op, n] : wanted)
            if (only(got, {op}).size() < n) return false;
          return true;
        },
        settle);
  }
  // Frames of the given ops among `all`, in order.
  static Frames only(const Frames& all, std::initializer_list<std::string_view> ops) {
    Frames out;
    for (const auto& f : all)
      for (auto op : ops)
        if (f.at("op").as_string() == op) out.push_back(f);
    return out;
  }
  static void send(testutil::WsClient& c, std::string_view op, const json::object& d) {
    must(c.send_text(json::serialize(json::object{{"v", 1}, {"op", op}, {"d", d}})));
  }
  static void subscribe(testutil::WsClient& c, const std::string& channel_id) {
    send(c, "SUBSCRIBE", {{"channel_id", channel_id}});
    ASSERT_TRUE(until(c, "MSG_SYNC"));
  }

  int64_t count(const std::string& sql, const std::string& arg) {
    auto n = db->scalar_int(sql, arg);
    return n && *n ? **n : -1;
  }

  std::unique_ptr<testutil::TestServer> server;
  std::unique_ptr<db::Db> db;
};

inline std::string err_code(const Reply& r) {
  if (!r.body.is_object() || !r.body.as_object().contains("error")) return "";
  return std::string(r.body.at("error").at("code").as_string());
}
inline std::string err_message(const Reply& r) {
  if (!r.body.is_object() || !r.body.as_object().contains("error")) return "";
  return std::string(r.body.at("error").at("message").as_string());
}

// The server's JSON records so far (its log lines on standard output and error).
inline std::vector<json::object> log_records(LiveServer& srv) {
  std::vector<json::object> out;
  for (const std::string& text : {srv.server->process().out(), srv.server->process().err()}) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] != '{') continue;
      json::error_code ec;
      auto v = json::parse(line, ec);
      if (!ec && v.is_object()) out.push_back(std::move(v.as_object()));
    }
  }
  return out;
}

// A string field of a record or payload; empty when absent or not a string.
inline std::string json_text(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace qirova::testfix
