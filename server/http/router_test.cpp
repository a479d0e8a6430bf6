/*
 * Exercises request routing, client address resolution, embedded file serving and content type
 * lookup by building Ctx or Request values by hand and reading the answer back out of them. Router
 * tests register middleware and routes first, usually ask check() whether the registrations were
 * sound, and then pass a Ctx to serve(). Several of them call runs_inline() on the same Ctx
 * beforehand, because what it finds is kept there for serve() to use. Registration order matters
 * throughout, since a route's chain is fixed when the route is added. Many tests are tables of
 * inputs and expected results walked by one loop, so a new case is usually one more row.
 */
#include <gtest/gtest.h>

#include <map>

#include "http/embedfs.h"
#include "http/mime.h"
#include "http/router.h"
#include "http/ipaddr.h"
#include "http/webclient.h"

using namespace qirova;
using namespace qirova::http;

namespace {

// Splits the target at its first '?'. Without one, q is npos and substr(0, q) yields the whole
// target. The path is a plain copy of raw_path with no percent-decoding, so a test that needs the
// two to differ must set req.path itself. client_ip is left unset for the router to fill in.
Ctx make(std::string method, std::string target, std::string peer = "10.0.0.1") {
  Ctx c;
  c.req.method = std::move(method);
  c.req.target = target;
  auto q = target.find('?');
  c.req.raw_path = target.substr(0, q);
  c.req.path = c.req.raw_path;
  if (q != std::string::npos) c.req.raw_query = target.substr(q + 1);
  c.req.peer_ip = std::move(peer);
  return c;
}

// The name is captured by value because the handler is called long after this function has
// returned. The body then tells a test which route answered.
HandlerFn tag(std::string name) {
  return [name](Ctx& c) { c.text(200, "text/plain", name); };
}

// Holds what the tests compare after the request's Ctx is gone.
struct Served {
  int status;
  std::string body, route, location;
  std::vector<std::pair<std::string, std::string>> params;
};

// asked_first: as the server does, ask runs_inline first (its findings are reused by serve).
Served serve(const Router& r, std::string method, std::string target, bool asked_first = false) {
  Ctx c = make(std::move(method), std::move(target));
  // The return value does not matter here, only what the call leaves in c. That is why the same c
  // has to go on to serve().
  if (asked_first) (void)r.runs_inline(c);
  r.serve(c);
  // Location is copied into a string of its own, since c ends with this function.
  return {c.res.status, c.res.body, c.route, std::string(c.res.headers.get_or("Location")), c.params};
}

}  // namespace

TEST(Router, MatchesStaticBeforeParamsAndRestWithRedirects) {
  Router r;
  auto g = r.group();
  g.get("/health", tag("health"));
  auto api = r.group("/api");
  api.get("/ping", tag("ping"));
  api.get("/channels/:id", tag("channel"));
  // Registered for PUT only. GET /api/channels/reorder therefore matches /channels/:id with id
  // "reorder", while PUT takes this static route ahead of the parameter.
  api.put("/channels/reorder", tag("reorder"));
  api.put("/channels/:id", tag("channel-put"));
  api.get("/users/me/theme", tag("my-theme"));
  api.get("/users/:id/theme", tag("user-theme"));
  // GET /api/users/me first meets the static "me" segment, which leads only to /theme. The match
  // has to come back and take :id with the value "me".
  api.get("/users/:id", tag("user"));
  api.post("/auth/login", tag("login"));
  api.get("/me", tag("me"));
  // A rest parameter keeps its leading slash: /uploads/a/b.png gives "/a/b.png", and /uploads/
  // gives "/" rather than an empty value.
  g.get("/uploads/*filepath", tag("uploads"));
  g.get("/p/:slug", tag("page"));
  g.get("/p/:slug/*filepath", tag("page-file"));
  g.get("/io-app-assets/:appId/*filepath", tag("asset"));
  r.set_fallback(tag("fallback"));
  ASSERT_TRUE(r.check());

  struct Case {
    std::string method, target;
    int status;
    std::string body, location;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // Slash redirects are 301 for GET but 307 for POST, because 307 obliges the client to repeat the
  // method and body. They work both ways: /api/ping/ loses its slash and /uploads gains one.
  // Matching is exact otherwise: letter case counts, a double slash is not collapsed, HEAD does
  // not borrow the GET route, and :id does not match an empty segment, so /api/users/ goes to the
  // fallback.
  std::vector<Case> cases = {
      {"GET", "/health", 200, "health", "", {}},
      {"GET", "/api/ping", 200, "ping", "", {}},
      {"GET", "/api/ping/", 301, "", "/api/ping", {}},
      {"GET", "/api/ping/?a=1", 301, "", "/api/ping/?a=1", {}},  // location checked by prefix below
      {"POST", "/api/auth/login/", 307, "", "/api/auth/login", {}},
      {"GET", "/api/channels/reorder", 200, "channel", "", {{"id", "reorder"}}},
      {"PUT", "/api/channels/reorder", 200, "reorder", "", {}},
      {"PUT", "/api/channels/42", 200, "channel-put", "", {{"id", "42"}}},
      {"GET", "/api/users/me/theme", 200, "my-theme", "", {}},
      {"GET", "/api/users/u1/theme", 200, "user-theme", "", {{"id", "u1"}}},
      {"GET", "/api/users/me", 200, "user", "", {{"id", "me"}}},
      {"GET", "/api/users/", 200, "fallback", "", {}},
      {"POST", "/api/me", 200, "fallback", "", {}},
      {"GET", "/api/nope", 200, "fallback", "", {}},
      {"GET", "/", 200, "fallback", "", {}},
      {"GET", "/API/ping", 200, "fallback", "", {}},
      {"GET", "/api//ping", 200, "fallback", "", {}},
      {"GET", "/uploads/a/b.png", 200, "uploads", "", {{"filepath", "/a/b.png"}}},
      {"GET", "/uploads/", 200, "uploads", "", {{"filepath", "/"}}},
      {"GET", "/uploads", 301, "", "/uploads/", {}},
      {"HEAD", "/uploads/x", 200, "fallback", "", {}},
      {"GET", "/p/demo", 200, "page", "", {{"slug", "demo"}}},
      {"GET", "/p/demo/_t/abc/index.html", 200, "page-file", "", {{"slug", "demo"}, {"filepath", "/_t/abc/index.html"}}},
      {"GET", "/io-app-assets/app1/js/x.js", 200, "asset", "", {{"appId", "app1"}, {"filepath", "/js/x.js"}}},
  };
  // Each case must come out the same whether or not runs_inline() looked at the request first,
  // which guards against stale or half-filled findings being reused.
  for (bool asked_first : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target + (asked_first ? " (after runs_inline)" : ""));
      auto s = serve(r, c.method, c.target, asked_first);
      EXPECT_EQ(s.status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(s.body, c.body);
        // The route is left empty exactly when the fallback answered, so callers can tell a
        // matched route from an unmatched path. Parameters are compared for matched routes only.
        EXPECT_EQ(s.route.empty(), c.body == "fallback");
        if (c.body != "fallback") {
          EXPECT_EQ(s.params, c.params);
        }
      }
      if (!c.location.empty()) {
        // The row with a query is translated here and compared whole: from /api/ping/?a=1 the
        // slash before the '?' goes and the query stays, giving /api/ping?a=1.
        EXPECT_EQ(s.location, c.location == "/api/ping/?a=1" ? "/api/ping?a=1" : c.location);
      }
    }
  }
}

TEST(Router, RouteKeepsTheChainOfItsRegistrationAndRedirectSkipsMiddleware) {
  Router r;
  std::vector<std::string> seen;
  // This link returns without calling next(), and the chain still goes on to the links behind it.
  // Calling next() is needed only to do work after the rest has run.
  r.use([&](Ctx&) { seen.push_back("global"); });
  auto api = r.group("/api");
  // Added before api.use(), so "auth" is not part of this route's chain even though both belong to
  // the same group.
  api.get("/a", tag("a"));
  api.use([&](Ctx&) { seen.push_back("auth"); });
  // Handlers given before the last one are links of this route alone. They run after the global
  // and group links, which gives "global", "auth", "mw".
  api.get("/b", [&](Ctx&) { seen.push_back("mw"); }, tag("b"));
  r.set_fallback(tag("fb"));
  r.use([&](Ctx&) { seen.push_back("late"); });  // only chains built after this see it

  serve(r, "GET", "/api/a");
  EXPECT_EQ(seen, (std::vector<std::string>{"global"}));
  seen.clear();
  serve(r, "GET", "/api/b");
  EXPECT_EQ(seen, (std::vector<std::string>{"global", "auth", "mw"}));
  seen.clear();
  // The redirect is answered before any link runs. seen stays empty, so it needs no clearing
  // before the next request.
  serve(r, "GET", "/api/b/");
  EXPECT_TRUE(seen.empty());
  serve(r, "GET", "/x");
  EXPECT_EQ(seen, (std::vector<std::string>{"global"}));
  seen.clear();
  // Setting the fallback again builds its chain from the global links as they now stand, which
  // brings in "late".
  r.set_fallback(tag("fb"));
  serve(r, "GET", "/x");
  EXPECT_EQ(seen, (std::vector<std::string>{"global", "late"}));
}

// Routes share the global and group parts of their chains: a use() anywhere reaches only
// the routes registered after it, and a sub-group starts from its parent's chain as it
// stood, each side's later use() staying its own. The first link wraps the rest (next()
// inside it), so the walk must cross from one part to the next and run each link once.
TEST(Router, LaterMiddlewareReachesOnlyLaterRoutesOfItsOwnGroup) {
  Router r;
  std::string trace;
  // trace is captured by reference so that the links write to the shared string. name must be
  // captured by value, as it ends when mark() returns.
  auto mark = [&](std::string name) { return [&trace, name](Ctx&) { trace += name + " "; }; };
  auto handler = [&](Ctx& c) {
    trace += "handler";
    c.status_only(200);
  };
  // The only link here that calls next() itself. Everything behind it runs inside that call, so "
  // out" lands after "handler" and closes each expected trace.
  r.use([&](Ctx& c) {
    trace += "g1 ";
    c.next();
    trace += " out";
  });
  auto a = r.group("/a");
  a.use(mark("a1"));
  a.get("/1", mark("own"), handler);
  // Taken after a1 and before a2, so routes in sub carry a1 but not a2, even those registered
  // after a.use(mark("a2")).
  auto sub = a.group("/sub");
  // Global links behave differently from a parent group's: groups a and sub already exist, yet
  // routes they register from here on do get g2. It also runs ahead of a1, because the global part
  // of a chain comes before the group part whatever the order of the use() calls.
  r.use(mark("g2"));
  a.get("/2", handler);
  a.use(mark("a2"));
  a.get("/3", mark("own1"), mark("own2"), handler);
  sub.get("/1", handler);
  sub.use(mark("s1"));
  sub.get("/2", handler);
  a.get("/4", handler);
  auto b = r.group("/b");
  b.get("/1", handler);
  r.set_fallback(handler);
  // Comes after set_fallback(), so the fallback lacks g3 while /a/5, registered next, has it: "g1
  // g2 g3 a1 a2".
  r.use(mark("g3"));
  a.get("/5", handler);
  ASSERT_TRUE(r.check());

  struct Case {
    std::string path, trace;
  };
  const std::vector<Case> cases = {
      {"/a/1", "g1 a1 own handler out"},
      {"/a/2", "g1 g2 a1 handler out"},
      {"/a/3", "g1 g2 a1 a2 own1 own2 handler out"},
      {"/a/sub/1", "g1 g2 a1 handler out"},
      {"/a/sub/2", "g1 g2 a1 s1 handler out"},
      {"/a/4", "g1 g2 a1 a2 handler out"},
      {"/b/1", "g1 g2 handler out"},
      {"/a/5", "g1 g2 g3 a1 a2 handler out"},
      {"/nowhere", "g1 g2 handler out"},  // the fallback, until rebuilt
  };
  for (const auto& c : cases) {
    trace.clear();
    EXPECT_EQ(serve(r, "GET", c.path).status, 200) << c.path;
    EXPECT_EQ(trace, c.trace) << c.path;
  }
  // Keeps the handler already set and renews only the links in front of it, so /nowhere now passes
  // g3 too.
  r.rebuild_fallback();
  trace.clear();
  serve(r, "GET", "/nowhere");
  EXPECT_EQ(trace, "g1 g2 g3 handler out");
}

TEST(Router, AbortStopsTheChainButOuterMiddlewareFinish) {
  Router r;
  std::vector<std::string> seen;
  // Registered first and so the outermost link. Its next() returns normally after the abort
  // further in, and the line after it already sees status 403.
  r.use([&](Ctx& c) {
    c.next();
    seen.push_back("after:" + std::to_string(c.res.status));
  });
  r.use([](Ctx& c) { c.abort_with_status(403); });
  r.group().get("/x", tag("x"));
  auto s = serve(r, "GET", "/x");
  EXPECT_EQ(s.status, 403);
  // An empty body shows that the tag handler, which would have written "x", was not reached.
  EXPECT_EQ(s.body, "");
  EXPECT_EQ(seen, (std::vector<std::string>{"after:403"}));
}

TEST(Router, OnlyRoutesMarkedInlineRunOnTheIOThreadAndOnlyWhileEveryGuardAgrees) {
  Router r;
  auto api = r.group("/api");
  // One handler serves all four routes, so whether a request runs inline can depend only on how
  // its route was registered.
  auto ok = [](Ctx& c) { c.status_only(200); };
  api.get_inline("/ping", ok);
  api.get("/version", ok);
  api.get_inline("/items/:id", ok);
  api.post("/ping", ok);
  ASSERT_TRUE(r.check());
  auto req = [](std::string method, std::string path) {
    Request q;
    q.method = std::move(method);
    q.path = std::move(path);
    return q;
  };
  struct Case {
    const char* method;
    const char* path;
    bool want;
  };
  // The decision is made per method and per route: POST /api/ping is not inline although GET on
  // the same path is. An unmatched path is not inline either, as this router has no fallback.
  const Case cases[] = {
      {"GET", "/api/ping", true},      {"GET", "/api/items/7", true},  {"GET", "/api/version", false},
      {"POST", "/api/ping", false},    {"HEAD", "/api/ping", false},
      {"GET", "/api/ping/", true},  // the trailing-slash redirect runs before any middleware
      {"GET", "/api/pingx", false},    {"GET", "/nowhere", false},
  };
  for (const auto& c : cases) EXPECT_EQ(r.runs_inline(req(c.method, c.path)), c.want) << c.method << " " << c.path;

  bool ready = false;
  // The guard is asked again on each call. Changing ready afterwards changes the answer without
  // registering anything anew.
  r.add_inline_guard([&] { return ready; });
  EXPECT_FALSE(r.runs_inline(req("GET", "/api/ping")));
  ready = true;
  EXPECT_TRUE(r.runs_inline(req("GET", "/api/ping")));
}

// A memory-only fallback runs inline like a get_inline route (guards included); a
// refusal foreseen by a RefusingMiddleware early in a chain runs inline and is given
// even when the middleware's state changes before the chain reaches it.
TEST(Router, MemoryOnlyFallbackAndForeseenRefusalsRunInline) {
  Router r;
  r.use([](Ctx&) {});  // global: counted as memory only
  bool refuse = false;
  int refused = 0;
  // run is the ordinary link, refuses is the question put in advance, and refuse gives the answer
  // that was foreseen. refuses here also requires a client address, so it can agree only if
  // runs_inline() has resolved client_ip before asking.
  HandlerFn gate = RefusingMiddleware({.run = [&](Ctx& c) {
                                         if (refuse) c.abort_with_status(403);
                                       },
                                       .refuses = [&](Ctx& c) { return refuse && !c.client_ip.empty(); },
                                       .refuse = [&](Ctx& c) {
                                         // Counts only refusals given through the foreseen path.
                                         // The 403 from run leaves it alone, so the test can tell
                                         // the two apart.
                                         ++refused;
                                         c.status_only(403);
                                       }});
  r.use(gate);
  auto api = r.group("/api");
  int handled = 0;
  api.get("/db", [&](Ctx& c) {
    ++handled;
    c.status_only(200);
  });
  bool spent = false;
  RefusingMiddleware limit({.run = [&](Ctx& c) {
                              if (spent) c.abort_with_status(429);
                            },
                            .refuses = [&](Ctx&) { return spent; },
                            .refuse = [](Ctx& c) { c.status_only(429); }});
  api.post("/limited", limit, tag("limited"));  // right after the global links: foreseen
  // A second group with the same prefix. Its use() leaves the routes of api untouched, so only
  // /late gets the extra link.
  auto signed_in = r.group("/api");
  signed_in.use([](Ctx&) {});  // may block: a refusal after it is not foreseen
  signed_in.post("/late", limit, tag("late"));

  // Takes its Ctx by value so that each question starts from a fresh one, with no findings left
  // over from an earlier call.
  auto inl = [&](Ctx c) { return r.runs_inline(c); };
  Ctx plain = make("GET", "/api/db");
  EXPECT_FALSE(r.runs_inline(plain));
  EXPECT_FALSE(inl(make("GET", "/anything")));  // no fallback yet
  r.set_fallback(tag("fb"));
  // A fallback is not inline unless it is marked, the same default as for a route added with
  // get().
  EXPECT_FALSE(inl(make("GET", "/anything")));
  r.set_fallback(tag("fb"), /*memory_only=*/true);
  EXPECT_TRUE(inl(make("GET", "/anything")));
  r.rebuild_fallback();  // keeps the mark
  // The GET route at this path does not count for POST, so the marked fallback decides the answer.
  EXPECT_TRUE(inl(make("POST", "/api/db")));  // another method: the fallback
  bool ready = false;
  r.add_inline_guard([&] { return ready; });
  EXPECT_FALSE(inl(make("GET", "/anything")));
  EXPECT_TRUE(inl(make("GET", "/api/db/")));  // the redirect needs no guard
  ready = true;

  refuse = true;
  Ctx c = make("GET", "/api/db");
  ASSERT_TRUE(r.runs_inline(c));
  // runs_inline() has filled in the peer's address, since no proxy is involved.
  EXPECT_EQ(c.client_ip, "10.0.0.1");
  EXPECT_NE(RefusingMiddleware::inline_refusal(c), nullptr);
  refuse = false;  // the state moves on before the chain runs: the foreseen refusal stands
  // Set by hand because no server is running. The foreseen refusal is acted on only when this flag
  // is set, as the last block of this test shows from the other side.
  c.on_io_thread = true;
  r.serve(c);
  EXPECT_EQ(c.res.status, 403);
  // The answer came from refuse and not from run, which by now would have let the request through
  // to the handler.
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(handled, 0);

  spent = true;
  Ctx lim = make("POST", "/api/limited");
  ASSERT_TRUE(r.runs_inline(lim));
  // The id tells which middleware foresaw the refusal. It matches the limit object held here
  // although the chain was built from it earlier.
  EXPECT_EQ(RefusingMiddleware::inline_refusal(lim), limit.id());
  lim.on_io_thread = true;
  r.serve(lim);
  EXPECT_EQ(lim.res.status, 429);
  // spent is still true, but the group's plain link stands before limit, so the refusal cannot be
  // foreseen.
  EXPECT_FALSE(inl(make("POST", "/api/late")));
  refuse = true;  // the global gate comes first and is foreseen on every chain
  Ctx late = make("POST", "/api/late");
  EXPECT_TRUE(r.runs_inline(late));
  // Both middlewares would refuse now. The gate comes first in the chain, so the recorded id is
  // the gate's.
  EXPECT_NE(RefusingMiddleware::inline_refusal(late), limit.id());
  spent = false;

  // Off the I/O thread the middleware decides afresh.
  refuse = false;
  Ctx pool = make("GET", "/api/db");
  // Plants the gate's id on a Ctx whose on_io_thread was not set. The gate must ignore it and call
  // run, which sees refuse as false, so the handler answers 200 and handled rises from 0 to 1.
  RefusingMiddleware::set_inline_refusal(pool, RefusingMiddleware::inline_refusal(late));
  r.serve(pool);
  EXPECT_EQ(pool.res.status, 200);
  EXPECT_EQ(handled, 1);
}

TEST(Router, RejectsConflictingPatterns) {
  // The pairs cover two names for a parameter in one place, a repeated static path, a repeated
  // rest parameter, a rest parameter that is not last, and a parameter without a name. An empty
  // second string marks a pattern that is wrong by itself.
  for (auto [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"/a/:id", "/a/:name"}, {"/a", "/a"}, {"/a/*x", "/a/*x"}, {"/a/*x/b", ""}, {"/a/:", ""}}) {
    // A fresh router for each pair keeps one failure from hiding the next. get() accepts the
    // pattern without complaint, and it is check() that reports the conflict.
    Router r;
    r.group().get(a, tag("1"));
    if (!b.empty()) r.group().get(b, tag("2"));
    EXPECT_FALSE(r.check()) << a << " " << b;
  }
  Router ok;
  ok.group().get("/a/:id", tag("1"));
  ok.group().post("/a/:other", tag("2"));  // another method has its own tree
  EXPECT_TRUE(ok.check());
}

TEST(Router, ClientAddressHonoursTrustedProxiesOnly) {
  Router r;
  struct Case {
    std::string peer, xff, real, want;
  };
  std::vector<Case> cases = {
      {"10.0.0.1", "1.2.3.4", "", "10.0.0.1"},             // untrusted peer: headers ignored
      {"127.0.0.1", "", "", "127.0.0.1"},                  // trusted peer, no headers
      {"127.0.0.1", "1.2.3.4", "", "1.2.3.4"},
      {"127.0.0.1", "9.9.9.9, 1.2.3.4", "", "1.2.3.4"},    // right-most untrusted
      {"127.0.0.1", "9.9.9.9, 1.2.3.4, 127.0.0.1", "", "1.2.3.4"},
      {"::1", "127.0.0.1, ::1", "", "127.0.0.1"},          // all trusted: left-most
      // An entry that is no address is an opaque key of its own, never the proxy's.
      {"127.0.0.1", "garbage", "5.6.7.8", "garbage"},
      {"127.0.0.1", "garbage", "", "garbage"},
      {"127.0.0.1", "", "5.6.7.8", "5.6.7.8"},
      {"127.0.0.1", " , ", "5.6.7.8", "5.6.7.8"},           // only blanks: next header
      // Canonical forms: ports dropped, mapped IPv4 unwrapped, IPv6 compressed lower-case.
      {"127.0.0.1", "10.1.1.1:5555", "", "10.1.1.1"},
      {"127.0.0.1", "[2001:DB8:0:0::1]:443", "", "2001:db8::1"},
      {"127.0.0.1", "::ffff:10.77.0.1", "", "10.77.0.1"},
      {"::ffff:127.0.0.1", "4.4.4.4", "", "4.4.4.4"},       // a mapped peer is the IPv4 proxy
      {"::ffff:8.8.8.8", "4.4.4.4", "", "8.8.8.8"},
      {"127.0.0.1", std::string(100, 'x'), "", std::string(64, 'x')},
  };
  auto g = r.group();
  g.get_inline("/ping", [](Ctx& c) { c.status_only(200); });
  for (const auto& c : cases) {
    Request q;
    q.peer_ip = c.peer;
    // An empty column means the header is absent, not present with an empty value.
    if (!c.xff.empty()) q.headers.add("X-Forwarded-For", c.xff);
    if (!c.real.empty()) q.headers.add("X-Real-IP", c.real);
    EXPECT_EQ(r.client_ip(q), c.want) << c.peer << " | " << c.xff;
    // What the chain sees, also when runs_inline looked at the request first.
    for (bool asked_first : {false, true}) {
      Ctx ctx;
      ctx.req = q;
      ctx.req.method = "GET";
      ctx.req.path = "/ping";
      if (asked_first) {
        ASSERT_TRUE(r.runs_inline(ctx));
      }
      r.serve(ctx);
      EXPECT_EQ(ctx.client_ip, c.want) << c.peer << " | " << c.xff << " | " << asked_first;
      EXPECT_EQ(ctx.client_is_trusted_proxy, r.is_trusted_proxy(c.want)) << c.peer << " | " << c.xff;
    }
  }
  ASSERT_TRUE(r.set_trusted_proxies({"10.0.0.0/8"}));
  Request q;
  q.peer_ip = "10.1.2.3";
  q.headers.add("X-Forwarded-For", "8.8.8.8, 10.9.9.9");
  EXPECT_EQ(r.client_ip(q), "8.8.8.8");
  q.peer_ip = "127.0.0.1";
  EXPECT_EQ(r.client_ip(q), "127.0.0.1");
  EXPECT_FALSE(r.set_trusted_proxies({"not-an-ip"}));
  EXPECT_TRUE(r.is_trusted_proxy("10.200.0.1"));
  EXPECT_FALSE(r.is_trusted_proxy("11.0.0.1"));
  // An IPv4 prefix has at most 32 bits, so /33 is refused.
  EXPECT_FALSE(r.set_trusted_proxies({"10.0.0.0/33"}));
}

TEST(WebClient, FallbackServesFilesIndexRedirectsAndCacheHeaders) {
  auto web = FileSet::all().sub("frontend_dist");
  ASSERT_TRUE(web);
  auto fb = WebClientFallback(*web);
  auto index = web->read("index.html");
  ASSERT_TRUE(index);
  struct Case {
    std::string method, target;
    int status;
    bool is_index;
    std::string cache, location, type;
  };
  const std::string no_cache = "no-cache, no-store, must-revalidate";
  const std::string year = "public, max-age=31536000, immutable";
  // Paths that name no file get the index page with status 200, whatever the method, so the client
  // can route them itself. A path with "." or ".." segments is not normalised: /./sw.js gives the
  // index, not sw.js. Redirects are relative, so /assets leads to "assets/". Files under /assets/
  // get the one-year caching, while /sw.js gets no Cache-Control at all.
  std::vector<Case> cases = {
      {"GET", "/", 200, true, no_cache, "", "text/html; charset=utf-8"},
      {"GET", "/channels/abc", 200, true, no_cache, "", "text/html; charset=utf-8"},
      {"POST", "/api/nope", 200, true, no_cache, "", "text/html; charset=utf-8"},
      {"GET", "/assets/", 200, true, no_cache, "", ""},
      {"GET", "/assets/../index.html", 200, true, no_cache, "", ""},
      {"GET", "/./sw.js", 200, true, no_cache, "", ""},
      {"GET", "/index.html", 301, false, "", "./", ""},
      {"GET", "/assets", 301, false, "", "assets/", ""},
      {"GET", "/assets/index.js", 200, false, year, "", "text/javascript; charset=utf-8"},
      {"GET", "/sw.js", 200, false, "", "", "text/javascript; charset=utf-8"},
      {"GET", "/fonts/placeholder.ttf", 200, false, "", "", "font/ttf"},
      {"GET", "/fonts/placeholder.otf", 200, false, "", "", "font/otf"},
      {"GET", "/fonts/placeholder.woff", 200, false, "", "", "font/woff"},
      {"GET", "/assets/placeholder.woff2", 200, false, year, "", "font/woff2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Ctx ctx = make(c.method, c.target);
    fb(ctx);
    EXPECT_EQ(ctx.res.status, c.status);
    // Checked on each answer, redirects included.
    EXPECT_TRUE(ctx.res.headers.get_or("Content-Security-Policy-Report-Only").starts_with("default-src 'self'; "));
    // An empty cache or location column asserts that the header has no value, whereas an empty
    // type column below skips the check.
    EXPECT_EQ(ctx.res.headers.get_or("Cache-Control"), c.cache);
    EXPECT_EQ(ctx.res.headers.get_or("Location"), c.location);
    if (c.is_index) { EXPECT_EQ(ctx.res.body, *index); }
    if (!c.type.empty()) { EXPECT_EQ(ctx.res.headers.get_or("Content-Type"), c.type); }
  }
}

TEST(WebClient, ByteRanges) {
  auto web = FileSet::all().sub("frontend_dist");
  ASSERT_TRUE(web);
  std::string whole(*web->read("sw.js"));
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  std::string n = std::to_string(whole.size());
  // Both ends of a range are inclusive, so 0-3 is four bytes, and -4 means the last four. A start
  // beyond the end gives 416 with only the size. Several ranges, or a unit other than bytes, are
  // ignored and the whole file is sent with 200. The rows need sw.js to be longer than 5 bytes, or
  // the unsigned subtractions and substr(5) break down, and no longer than 99999.
  std::vector<Case> cases = {
      {"bytes=0-3", 206, whole.substr(0, 4), "bytes 0-3/" + n},
      {"bytes=5-", 206, whole.substr(5), "bytes 5-" + std::to_string(whole.size() - 1) + "/" + n},
      {"bytes=-4", 206, whole.substr(whole.size() - 4), "bytes " + std::to_string(whole.size() - 4) + "-" +
                                                             std::to_string(whole.size() - 1) + "/" + n},
      {"bytes=99999-", 416, "", "bytes */" + n},
      {"bytes=0-1,3-4", 200, whole, ""},
      {"items=0-1", 200, whole, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Ctx ctx = make("GET", "/sw.js");
    ctx.req.headers.add("Range", c.range);
    serve_file_set(ctx, *web, "/sw.js");
    EXPECT_EQ(ctx.res.status, c.status);
    // The body of a 416 is left open; only its status and Content-Range are fixed.
    if (c.status != 416) { EXPECT_EQ(ctx.res.body, c.body); }
    EXPECT_EQ(ctx.res.headers.get_or("Content-Range"), c.content_range);
  }
}

TEST(EmbeddedFiles, LegalDocumentsAndSetsArePresent) {
  auto legal = FileSet::all().sub("embed");
  ASSERT_TRUE(legal);
  for (std::string f : {"eula.en.html", "eula.zh-tw.html", "privacy.en.html", "privacy.zh-tw.html"}) {
    auto d = legal->read("2026-10-16/" + f);
    ASSERT_TRUE(d) << f;
    // Each document must mention the name of its own folder in its text, so renaming the folder
    // means editing the documents too.
    EXPECT_NE(d->find("2026-10-16"), std::string_view::npos);
  }
  EXPECT_TRUE(FileSet::all().sub("io_apps"));
  EXPECT_FALSE(FileSet::all().sub("nope"));
  EXPECT_EQ(legal->list(""), std::vector<std::string>{"2026-10-16"});
  EXPECT_TRUE(legal->is_dir("2026-10-16"));
  // A directory exists for is_dir() but yields nothing from read().
  EXPECT_FALSE(legal->read("2026-10-16"));
}

TEST(ContentTypes, TableAndSniffing) {
  EXPECT_EQ(content_type_by_ext("a/b.WOFF2"), "font/woff2");
  EXPECT_EQ(content_type_by_ext("x.css"), "text/css; charset=utf-8");
  // The dot belongs to the directory, so the file has no extension and the lookup gives an empty
  // string.
  EXPECT_EQ(content_type_by_ext("dir.v1/file"), "");
  // "blob" has no extension, which leaves the content to decide the type.
  EXPECT_EQ(content_type_for("blob", "\x89PNG\r\n\x1a\nxxxx"), "image/png");
  EXPECT_EQ(content_type_for("blob", "  <!DOCTYPE html><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("blob", "plain words"), "text/plain; charset=utf-8");
  EXPECT_EQ(content_type_for("blob", std::string("\x01\x02\x03", 3)), "application/octet-stream");
  // The table sits behind free functions and not in an object this test owns, so it uses an
  // extension that no other test here looks up.
  add_content_type(".qv", "application/x-test");
  EXPECT_EQ(content_type_by_ext("f.qv"), "application/x-test");
}

TEST(ContentTypes, SystemTableReadAsMimeTypes) {
  // Three entries must survive. "one" appears twice and the later line wins, "ONE-B" is stored in
  // lower case, and the text type gains a charset. A '#' starts a comment even in mid-line, a type
  // with no extension adds nothing, and a type without a slash is dropped with its line.
  auto t = parse_mime_types(
      "# comment line\n"
      "application/x-one\tone ONE-B\n"
      "text/x-note  note # trailing words are a comment\n"
      "application/x-bare\n"
      "  #application/x-hidden hidden\n"
      "not-a-type ext\n"
      "application/x-later one\n");
  std::map<std::string, std::string> want{{".one", "application/x-later"},
                                          {".one-b", "application/x-one"},
                                          {".note", "text/x-note; charset=utf-8"}};
  EXPECT_EQ(t.size(), want.size());
  for (const auto& [ext, type] : want) EXPECT_EQ(t.find(ext), type) << ext;
  // find() wants the stored form exactly, with the dot and in lower case, and reports a missing
  // entry as an empty string.
  for (std::string_view absent : {".hidden", ".ext", ".trailing", ".ONE", "one", ""}) EXPECT_EQ(t.find(absent), "") << absent;
}

TEST(ContentTypes, SystemTableComesAfterTheBuiltInOne) {
  // Debian's /etc/mime.types (package media-types).
  EXPECT_EQ(content_type_by_ext("plan.DOCX"),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(content_type_by_ext("data.csv"), "text/csv; charset=utf-8");
  EXPECT_EQ(content_type_by_ext("feed.xml"), "text/xml; charset=utf-8");  // built-in wins
  EXPECT_EQ(content_type_by_ext("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_by_ext("x.qirova-unknown"), "");
  // Neither table knows the extension, so the type comes from the leading bytes of the content.
  EXPECT_EQ(content_type_for("x.qirova-unknown", "PK\x03\x04"), "application/zip");
}

TEST(Router, CanonicalAddressesAndRateLimitKeys) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"1.2.3.4", "1.2.3.4"},
      {" 1.2.3.4 ", "1.2.3.4"},
      {"1.2.3.4:80", "1.2.3.4"},
      {"::FFFF:1.2.3.4", "1.2.3.4"},
      {"[::ffff:1.2.3.4]:80", "1.2.3.4"},
      {"2001:0DB8:0000::0001", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"[2001:db8::1]:8080", "2001:db8::1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.200.9", "10.0.200.9"},
      {"256.1.1.1", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"1..3.4", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1234.1.1.1", std::nullopt},
      {"1.2.3.4:", std::nullopt},
      {"1.2.3.4:port", std::nullopt},
      {"1.2.3.4:123456", std::nullopt},
      {"[1.2.3.4]:80", std::nullopt},
      {"[2001:db8::1]x", std::nullopt},
      {"2001:db8::1:80:80:80:80:80:80", std::nullopt},
      {"unknown", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_ip(c.in), c.want) << c.in;
  // An IPv6 address is reduced to its first 64 bits, which are four groups, so changing the lower
  // half does not give a client a new key. IPv4 addresses and unparsable text are kept as they
  // are.
  EXPECT_EQ(rate_limit_key("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(rate_limit_key("2001:db8:1:2::9"), rate_limit_key("2001:db8:1:2:ffff::1"));
  EXPECT_EQ(rate_limit_key("1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(rate_limit_key("garbage"), "garbage");
}

TEST(Router, RoutesDeclareTheirBodyLimit) {
  Router r;
  auto g = r.group("/api");
  g.post("/small", [](Ctx&) {});
  g.post("/big/:id", [](Ctx&) {});
  g.post("/plain", [](Ctx&) {});
  // Names a route already registered, relative to the group, so this applies to POST /api/small.
  g.limit_body("POST", "/small", 100);
  // The pattern is given as registered, while body_limit() is asked with a real path: /api/big/7
  // finds this limit of 5 × 1048576 = 5242880 bytes.
  g.limit_body("POST", "/big/:id", 5u << 20);
  EXPECT_TRUE(r.check());
  EXPECT_EQ(r.body_limit("POST", "/api/small"), 100u);
  EXPECT_EQ(r.body_limit("POST", "/api/big/7"), 5u << 20);
  EXPECT_EQ(r.body_limit("POST", "/api/plain"), kDefaultBodyLimit);
  EXPECT_EQ(r.body_limit("PUT", "/api/small"), kDefaultBodyLimit);  // unmatched: the default
  EXPECT_EQ(r.body_limit("POST", "/nowhere"), kDefaultBodyLimit);
  // No such route exists. The mistake shows up in check(), so the check that expects success has
  // to come before this line.
  g.limit_body("POST", "/missing", 1);
  EXPECT_FALSE(r.check());
}

// A trailing slash that arrived escaped is dropped in its escaped form: the location
// never names the request's own path, so a client following it gets one answer.
TEST(Router, EscapedTrailingSlashRedirectsOnceToTheRoute) {
  Router r;
  auto api = r.group("/api");
  api.get("/admin/backups", tag("list"));
  r.set_fallback(tag("fallback"));
  ASSERT_TRUE(r.check());
  struct Case {
    std::string raw, decoded;
    int status;
    std::string location;
  };
  // Matching uses the decoded path, but the location is cut from the raw one:
  // /api/admin/backup%73/ loses its slash and keeps %73. With two escaped slashes, dropping one
  // still leaves /api/admin/backups/, which is no route, so the fallback answers.
  for (const auto& c : std::vector<Case>{{"/api/admin/backups%2f", "/api/admin/backups/", 301, "/api/admin/backups"},
                                         {"/api/admin/backups%2F", "/api/admin/backups/", 301, "/api/admin/backups"},
                                         {"/api/admin/backups/", "/api/admin/backups/", 301, "/api/admin/backups"},
                                         {"/api/admin/backup%73/", "/api/admin/backups/", 301, "/api/admin/backup%73"},
                                         {"/api/admin/backups%2f%2f", "/api/admin/backups//", 200, ""}}) {
    SCOPED_TRACE(c.raw);
    Ctx ctx = make("GET", c.raw);
    // Replaces the undecoded copy that make() put there.
    ctx.req.path = c.decoded;
    r.serve(ctx);
    EXPECT_EQ(ctx.res.status, c.status);
    EXPECT_EQ(std::string(ctx.res.headers.get_or("Location")), c.location);
    EXPECT_NE(std::string(ctx.res.headers.get_or("Location")), c.raw);
  }
}
