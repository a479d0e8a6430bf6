/*
 * Helpers that act as browser users against a running test server: register an account, sign the
 * legal documents, send requests and open a gateway socket. sign_up fills an Account, and its ip
 * and token go back through client_headers for later calls, so one account keeps one client
 * address. When sign_up, call_as or open_session fails, it records a non-fatal gtest failure and
 * returns what it has, so the calling test keeps running and must cope with an empty result.
 */
#include "testutil/accounts.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace qirova::testutil {

namespace json = boost::json;

HeaderList client_headers(const std::string& ip, const std::string& token) {
  HeaderList h{{"X-Forwarded-For", ip}, {"Content-Type", "application/json"}};
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  return h;
}

std::string text_field(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

json::value json_body(const HttpResponse& r) {
  boost::system::error_code ec;
  auto v = json::parse(r.body, ec);
  return ec ? json::value() : v;
}

Account sign_up(const TestServer& srv, const std::string& name, const std::string& ip, const std::string& password) {
  Account a;
  a.ip = ip;
  json::object reg{{"username", name}, {"password", password}};
  auto r = srv.post("/api/auth/register", json::serialize(reg), client_headers(ip));
  EXPECT_TRUE(r && r->status == 201) << (r ? r->body : r.error().message);
  if (!r || r->status != 201) return a;
  auto b = json_body(*r);
  a.token = std::string(b.at("access_token").as_string());
  a.id = std::string(b.at("me").at("id").as_string());
  // The versions to sign are read from the server, so new legal documents need no change here.
  auto me = srv.get("/api/legal/me", client_headers(ip, a.token));
  EXPECT_TRUE(me && me->status == 200);
  // From here on id and token are set, so a non-empty token alone does not prove that the
  // documents were signed.
  if (!me || me->status != 200) return a;
  auto cur = json_body(*me).at("current_versions");
  json::object sign{{"eula_version", cur.at("eula")}, {"privacy_version", cur.at("privacy")}, {"source", "web"}};
  auto s = srv.post("/api/legal/sign", json::serialize(sign), client_headers(ip, a.token));
  EXPECT_TRUE(s && s->status == 200) << (s ? s->body : s.error().message);
  return a;
}

HttpResponse call_as(const TestServer& srv, const std::string& method, const std::string& path, const Account& who,
                     std::optional<std::string> body) {
  HttpRequest req = srv.request(path, method);
  req.headers = client_headers(who.ip, who.token);
  req.body = std::move(body);
  auto r = http_do(req);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : HttpResponse{};
}

std::unique_ptr<WsClient> open_session(const TestServer& srv, const std::string& token) {
  auto r = ws_connect(srv.port(), "/ws?token=" + token + "&p=B3");
  EXPECT_TRUE(r && r->status == 101) << (r ? r->body : r.error().message);
  if (!r || r->status != 101) return nullptr;
  for (int i = 0; i < 10; ++i) {
    auto frames = r->client->read_frames(kPatience);
    if (!frames) break;
    // READY is matched as raw text, so a space after the colon would hide it. Frames before it,
    // and later ones of the same batch, are consumed here.
    for (auto& f : *frames)
      if (f.find("\"op\":\"READY\"") != std::string::npos) return std::move(r->client);
  }
  ADD_FAILURE() << "no READY";
  return nullptr;
}

int wait_close_code(WsClient& c, std::chrono::milliseconds timeout) {
  auto m = c.wait_close(timeout);
  return m ? m->close_code : 0;
}

}  // namespace qirova::testutil
