/*
 * Tests the global middleware with hand-built requests, and along with it the redaction helpers,
 * the request context and request-tagged logging. Tests about the order of handlers or about
 * throwing run through a Router; the request-id and origin tests call the handler directly on a
 * Ctx. Log output is caught by CaptureWriter, or by a callback given to a RepeatLog, so lines can
 * be compared without a real log.
 */
#include <gtest/gtest.h>

#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <regex>
#include <system_error>

#include "http/middleware.h"
#include "http/redact.h"
#include "http/router.h"

using namespace qirova;
using namespace qirova::http;

namespace {

// Builds a GET from a request target, split at the first "?". The path is copied undecoded from
// the raw path, so escapes in it stay as they are.
Request req(std::string target) {
  Request r;
  r.method = "GET";
  r.target = target;
  auto q = target.find('?');
  r.raw_path = target.substr(0, q);
  r.path = r.raw_path;
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  return r;
}

class CaptureWriter : public log::Writer {
 public:
  // The line is only a view, so it is copied to outlast the call.
  void write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

}  // namespace

TEST(Redaction, RequestURLs) {
  // Names are matched whatever their case, and one that can't be decoded, like "%zz", is redacted
  // too. A bare "token" gains "=[REDACTED]", while empty items such as "&&" come through
  // unchanged.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/x?token=abc&b=1", "/api/x?token=[REDACTED]&b=1"},
      {"/api/x?access_token=abc", "/api/x?access_token=[REDACTED]"},
      {"/api/x?X-Token=abc", "/api/x?X-Token=[REDACTED]"},
      {"/api/x?refreshToken=abc&c", "/api/x?refreshToken=[REDACTED]&c"},
      {"/api/x?%zz=abc", "/api/x?%zz=[REDACTED]"},
      {"/api/x?token", "/api/x?token=[REDACTED]"},
      {"/api/x?a=1&&b=2", "/api/x?a=1&&b=2"},
      {"/api/x?", "/api/x?"},
      {"/p/demo/_t/abcdef/index.html", "/p/demo/_t/[REDACTED]/index.html"},
      {"/p/demo/_t/abcdef?x=1", "/p/demo/_t/[REDACTED]?x=1"},
      {"/plain", "/plain"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactRequestURL(req(in)), want) << in;
  // The whole query item goes, up to the next "&".
  EXPECT_EQ(RedactURL("dial ws://h/ws?x=1&TOKEN=secret failed"), "dial ws://h/ws?x=1&TOKEN=[REDACTED]");
  // In free text a quote ends the value as well, so the text after it survives.
  EXPECT_EQ(RedactURL("body token=abc\"x"), "body token=[REDACTED]\"x");
}

TEST(Redaction, ScrubReplacesLongSecretsAndOverlaps) {
  Request r = req("/api/x?token=abcdefghijkl&short=1");
  r.headers.add("Authorization", "Bearer zzzzzzzzzzzzzzzz");
  auto secrets = request_secrets(r);
  EXPECT_EQ(scrub("failed for zzzzzzzzzzzzzzzz in abcdefghijkl", secrets),
            "failed for [REDACTED] in [REDACTED]");
  // The secret of 11 characters is left alone, while the 12 characters of "abcdefghijkl" above are
  // replaced.
  EXPECT_EQ(scrub("eleven-char", {"eleven-char"}), "eleven-char");
  // Overlapping occurrences: each is its own span; one inside another adds nothing.
  EXPECT_EQ(scrub("aaaaaaaaaaaaa", {"aaaaaaaaaaaa"}), "[REDACTED][REDACTED]");
  // The longer secret covers positions 2 to 17 and the shorter one 4 to 15, wholly inside it, so
  // one marker comes out.
  EXPECT_EQ(scrub("xxABCDEFGHIJKLMNOPyy", {"ABCDEFGHIJKLMNOP", "CDEFGHIJKLMN"}), "xx[REDACTED]yy");
}

TEST(AccessLog, LineLayoutAndLatencyText) {
  EXPECT_EQ(format_latency(850'000), "850µs");
  EXPECT_EQ(format_latency(12'500'000), "12.5ms");
  EXPECT_EQ(format_latency(1'200'000'000), "1.2s");
  EXPECT_EQ(format_latency(90'000'000'000), "1m30s");
  EXPECT_EQ(format_latency(3'600'000'000'000), "1h0m0s");
  EXPECT_EQ(format_latency(999), "999ns");
  EXPECT_EQ(format_latency(0), "0s");
  // The control byte is escaped while the valid two-byte "é" right after it is kept.
  EXPECT_EQ(quote_text("a\"b\\c\n\x01é"), "\"a\\\"b\\\\c\\n\\x01é\"");

  std::string line = format_access_line(0, 200, 850'000, "127.0.0.1", "GET", "/api/x?token=[REDACTED]&b=1");
  // Only the shape of the date is checked, because the local time for second 0 depends on the
  // machine's zone. The address has 9 characters, so 6 spaces of padding and the separator make
  // the 7 written here.
  std::regex re(R"(^\[ACCESS\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| 200 \|\s+850µs \|       127.0.0.1 \| GET     "/api/x\?token=\[REDACTED\]&b=1"\n$)");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
}

// The columns are padded by characters, not bytes: multi-byte text (µ, accents, wide
// characters, broken UTF-8) and over-long fields keep fmt's layout.
TEST(AccessLog, ColumnsPadByCharacters) {
  struct Case {
    int status;
    int64_t latency;
    std::string ip, method, proto;
  };
  // Each row strains a column: 1000 is wider than 3, PROPFIND wider than 7, and the fourth row's
  // address is 5 bytes but 3 characters. The wide and broken texts go through the branch that
  // leaves padding to fmt.
  const Case cases[] = {
      {200, 850'000, "127.0.0.1", "GET", ""},
      {404, 12'500'000, "::1", "DELETE", "HTTP/2.0"},
      {7, 999, "2001:db8::1234:5678:9abc:def0", "PROPFIND", "HTTP/1.1"},
      {1000, 3'600'000'000'000, "\xc3\xa9t\xc3\xa9", "G\xc3\x89T", "HTTP/1.0"},
      {-5, -850'000, "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5", ""},   // wide characters
      {500, 0, "a\xff\xc3", "\x80x", ""},                 // broken UTF-8
  };
  for (const auto& c : cases) {
    std::string line = format_access_line(0, c.status, c.latency, c.ip, c.method, "/p", c.proto);
    std::string tail = c.proto.empty() || c.proto == "HTTP/1.1" ? "" : " " + c.proto;
    // The expected text is made by fmt's own width handling, the layout the hand-written padding
    // has to reproduce. The date is left out, so only the end of the line is compared.
    std::string want = fmt::format(" | {:>3} | {:>13} | {:>15} | {:<7} \"/p\"{}\n", c.status, format_latency(c.latency),
                                   c.ip, c.method, tail);
    // Stops the test before the subtraction below could wrap around on a short line.
    ASSERT_GT(line.size(), want.size());
    EXPECT_EQ(line.substr(line.size() - want.size()), want) << c.ip;
  }
}

TEST(AccessLog, WritesRedactedURLUnlessSwitchedOff) {
  auto w = std::make_shared<CaptureWriter>();
  bool on = true;
  Router r;
  // The switch is captured by reference, so changing it later reaches the middleware already
  // installed.
  r.use(AccessLogMiddleware(w, [&] { return on; }));
  r.group().get("/api/ping", [](Ctx& c) {
    c.req.path = "/rewritten";  // the logged URL is the one the client sent
    c.json_raw(200, "{}");
  });
  r.set_fallback([](Ctx& c) { c.status_only(200); });
  Ctx c;
  c.req = req("/api/ping?token=abc&b=1");
  c.req.method = "GET";
  c.req.peer_ip = "10.1.1.1";
  r.serve(c);
  ASSERT_EQ(w->lines.size(), 1u);
  EXPECT_NE(w->lines[0].find("| 200 |"), std::string::npos);
  EXPECT_NE(w->lines[0].find("10.1.1.1 | GET     \"/api/ping?token=[REDACTED]&b=1\""), std::string::npos) << w->lines[0];
  // The same middleware serves the second request; the count staying at 1 shows that the switch is
  // read per request and not at set-up.
  on = false;
  Ctx c2;
  c2.req = req("/api/ping");
  r.serve(c2);
  EXPECT_EQ(w->lines.size(), 1u);
}

TEST(Recovery, ThrowBeforeWriteGives500AfterWriteKeepsResponse) {
  Router r;
  // Recovery wraps the request id, so the id is already set when a handler throws and its header
  // is still on the 500.
  r.use(RecoveryMiddleware());
  r.use(RequestIDMiddleware());
  r.group().get("/boom", [](Ctx&) -> void { throw std::runtime_error("exploded with abcdefghijklmnop"); });
  // Answers first and throws afterwards, which must leave the status and the body as they were.
  r.group().get("/late", [](Ctx& c) {
    c.json_raw(200, "{\"ok\":true}");
    throw std::runtime_error("after write");
  });
  r.set_fallback([](Ctx& c) { c.status_only(200); });
  Ctx a;
  a.req = req("/boom?token=abcdefghijklmnop");
  r.serve(a);
  EXPECT_EQ(a.res.status, 500);
  EXPECT_EQ(a.res.body, "");
  EXPECT_EQ(a.res.headers.get_or("X-Request-ID").size(), 8u);
  Ctx b;
  b.req = req("/late");
  r.serve(b);
  EXPECT_EQ(b.res.status, 200);
  EXPECT_EQ(b.res.body, "{\"ok\":true}");
}

// A handler's write to a client gone is counted in the server's record of requests whose client
// left (Ctx::broken_log): the first of a spell written there at once, the next held there.
TEST(Recovery, AWriteToAClientGoneIsCountedInTheServersRecord) {
  std::vector<std::string> paths;
  // Stands in for the server's record: the callback keeps the path of each summary that is written
  // out, or an empty string if it has none.
  log::RepeatLog server_log([&](const log::RepeatSummary& s) {
    paths.emplace_back(s.detail && s.detail->contains("path") ? s.detail->at("path").as_string().c_str() : "");
  });
  Router r;
  r.use(RecoveryMiddleware());
  r.group().get("/gone", [](Ctx&) -> void {
    throw std::system_error(std::make_error_code(std::errc::broken_pipe), "write");
  });
  // Both requests have the same address and fail the same way, so the first is written at once and
  // the second is only held: one path, and held() at 1.
  for (int i = 0; i < 2; ++i) {
    Ctx c;
    c.req = req("/gone");
    c.client_ip = "192.0.2.1";
    c.broken_log = &server_log;
    r.serve(c);
    // A lost connection is no server failure, so recovery must not set 500.
    EXPECT_NE(c.res.status, 500);
  }
  EXPECT_EQ(paths, std::vector<std::string>{"/gone"});
  EXPECT_EQ(server_log.held(), 1u);
}

TEST(RequestID, EightLowerHexAndIgnoresClientValue) {
  std::regex hex8("^[0-9a-f]{8}$");
  Ctx c;
  // A client's own id must not be taken over; the pattern below would refuse it in any case,
  // because of its letters and hyphen.
  c.req.headers.add("X-Request-ID", "client-chosen");
  RequestIDMiddleware()(c);
  EXPECT_TRUE(std::regex_match(c.request_id, hex8));
  EXPECT_EQ(c.res.headers.get_or("X-Request-ID"), c.request_id);
  Ctx d;
  RequestIDMiddleware()(d);
  // Ids carry 32 bits, so two requests getting the same one by chance is possible but very
  // unlikely.
  EXPECT_NE(d.request_id, c.request_id);
}

TEST(CrossOrigin, LocalOriginsOnly) {
  struct Case {
    std::string method, origin, host;
    int status;  // 0 = passed on
    std::string allow_origin;
  };
  // A same-host origin passes without an Access-Control-Allow-Origin header, while a local one
  // gets its own value echoed. "localhost.evil.example" only begins like a local name, and "not a
  // url" lacks "://"; both are refused.
  std::vector<Case> cases = {
      {"GET", "", "example.com", 0, ""},
      {"GET", "https://example.com", "example.com", 0, ""},
      {"GET", "http://example.com:8080", "example.com:8080", 0, ""},
      {"GET", "https://evil.example", "example.com", 403, ""},
      {"OPTIONS", "https://evil.example", "example.com", 403, ""},
      {"GET", "http://localhost:5173", "chat.example.com", 0, "http://localhost:5173"},
      {"OPTIONS", "http://localhost:5173", "chat.example.com", 204, "http://localhost:5173"},
      {"OPTIONS", "http://127.0.0.1", "h", 204, "http://127.0.0.1"},
      {"OPTIONS", "http://[::1]:3000", "h", 204, "http://[::1]:3000"},
      {"GET", "null", "h", 0, "null"},
      {"GET", "http://localhost.evil.example", "h", 403, ""},
      {"GET", "not a url", "h", 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.origin);
    Ctx ctx;
    ctx.req.method = c.method;
    ctx.req.host = c.host;
    if (!c.origin.empty()) ctx.req.headers.add("Origin", c.origin);
    LocalOriginMiddleware()(ctx);
    // Status 0 is the untouched default: the policy passed the request on without answering it.
    EXPECT_EQ(ctx.res.status, c.status);
    // A refusal and an answered preflight both stop the chain; a request that is passed on must
    // not.
    EXPECT_EQ(ctx.aborted(), c.status != 0);
    EXPECT_EQ(ctx.res.body, "");
    EXPECT_EQ(ctx.res.headers.get_or("Access-Control-Allow-Origin"), c.allow_origin);
    if (c.status == 204) {
      EXPECT_EQ(ctx.res.headers.get_or("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
      EXPECT_EQ(ctx.res.headers.get_or("Access-Control-Allow-Headers"), "Origin,Content-Length,Content-Type,Authorization");
      EXPECT_EQ(ctx.res.headers.get_or("Access-Control-Max-Age"), "43200");
      EXPECT_EQ(ctx.res.headers.all("Vary").size(), 3u);
    }
  }
}

TEST(Context, QueryAndHeaders) {
  // The first of two equal names wins, "+" reads as a space and escapes are decoded. A name
  // without "=" is present with an empty value, while a broken escape gives no value, just like a
  // missing name.
  Request r = req("/x?a=1&b=hello+world&c=%2Fz&a=2&bad=%zz&flag");
  EXPECT_EQ(r.query("a"), "1");
  EXPECT_EQ(r.query("b"), "hello world");
  EXPECT_EQ(r.query("c"), "/z");
  EXPECT_EQ(r.query("flag"), "");
  EXPECT_FALSE(r.query("bad"));
  EXPECT_FALSE(r.query("none"));
  Headers h;
  h.add("Vary", "a");
  // Header names match whatever their case: add collects values under one name, and set replaces
  // all of them.
  h.add("vary", "b");
  EXPECT_EQ(h.all("VARY").size(), 2u);
  h.set("Vary", "c");
  EXPECT_EQ(h.all("vary"), std::vector<std::string_view>{"c"});
  Ctx c;
  c.error(404, "NOT_FOUND", "Not found");
  EXPECT_EQ(c.res.body, R"({"error":{"code":"NOT_FOUND","message":"Not found","details":{}}})");
  EXPECT_EQ(c.res.headers.get_or("Content-Type"), "application/json; charset=utf-8");
}

TEST(LogWithReq, TagsRecordsWithTheRequestId) {
  auto w = std::make_shared<CaptureWriter>();
  // The log writer is global to the process, so the old one is kept here and put back before the
  // assertions, which may end the test early.
  auto old = log::writer();
  log::set_writer(w);
  log::set_text_format(false);
  Ctx c;
  c.request_id = "0a1b2c3d";
  LogWithReq(&c, log::Level::Info, "[auth] x", log::Attr{"user_id", boost::json::string("u1")});
  // A null context is allowed: the record is written without a req_id.
  LogWithReq(nullptr, log::Level::Info, "no request");
  log::set_writer(old);
  ASSERT_EQ(w->lines.size(), 2u);
  // The id comes right after the message and before the caller's own attributes.
  EXPECT_NE(w->lines[0].find("\"msg\":\"[auth] x\",\"req_id\":\"0a1b2c3d\",\"user_id\":\"u1\""), std::string::npos) << w->lines[0];
  EXPECT_EQ(w->lines[1].find("req_id"), std::string::npos);
}
