#pragma once
// The one router of the process: route groups with their own middleware chains,
// ":name" (one segment) and "*name" (rest of the path) parameters, static segments
// before parameters, trailing-slash redirects, and a fallback for everything else
// (unmatched paths and registered paths asked with another method).
//
// A route keeps the chain as it stood when it was registered: the router's global
// middleware, then its group's, then its own, then the handler. The global and group
// parts are runs shared by every route registered while they stood (http::Chain); use()
// puts a new run in place rather than changing one a route holds. Registration happens
// before the servers start; afterwards the router is read-only and thread-safe.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "http/context.h"
#include "http/refusal.h"

namespace qirova::http {

class Router;

class Group {
 public:
  // A sub-group under prefix + sub; it starts with this group's chain as it stands.
  Group group(std::string_view sub) const;
  void use(HandlerFn mw) { Chain::append(chain_, std::move(mw)); }

  // fns: the route's own middleware, then the handler (last).
  void handle(std::string_view method, std::string_view path, std::vector<HandlerFn> fns);

  template <class... F> void get(std::string_view p, F&&... f) { handle("GET", p, links(std::forward<F>(f)...)); }
  template <class... F> void head(std::string_view p, F&&... f) { handle("HEAD", p, links(std::forward<F>(f)...)); }
  template <class... F> void post(std::string_view p, F&&... f) { handle("POST", p, links(std::forward<F>(f)...)); }
  template <class... F> void put(std::string_view p, F&&... f) { handle("PUT", p, links(std::forward<F>(f)...)); }
  template <class... F> void patch(std::string_view p, F&&... f) { handle("PATCH", p, links(std::forward<F>(f)...)); }
  template <class... F> void del(std::string_view p, F&&... f) { handle("DELETE", p, links(std::forward<F>(f)...)); }
  template <class... F> void options(std::string_view p, F&&... f) { handle("OPTIONS", p, links(std::forward<F>(f)...)); }
  // A GET route whose whole chain (global and group middleware included) provably never
  // blocks: no database, no file, no outbound call. It runs on the I/O thread that read
  // the request, sparing the two thread hops of the worker pool.
  template <class... F> void get_inline(std::string_view p, F&&... f) {
    get(p, std::forward<F>(f)...);
    mark_inline("GET", p);
  }

  // How the route registered at method + path takes its body (a route without one
  // gets BodySpec{}: buffered, kDefaultBodyLimit). Call after registering the route.
  void body(std::string_view method, std::string_view path, BodySpec spec);
  // Declares the largest body a registered route accepts (default kDefaultBodyLimit).
  // A longer one is refused with 413 before any of it is read.
  void limit_body(std::string_view method, std::string_view path, uint64_t bytes) {
    body(method, path, BodySpec{.limit = bytes});
  }

  const std::string& prefix() const { return prefix_; }

 private:
  friend class Router;
  // The route's links, made in place (a braced list would copy every functor once more).
  template <class... F> static std::vector<HandlerFn> links(F&&... f) {
    std::vector<HandlerFn> v;
    v.reserve(sizeof...(F));
    (v.emplace_back(std::forward<F>(f)), ...);
    return v;
  }
  void mark_inline(std::string_view method, std::string_view path);
  Group(Router* r, std::string prefix) : router_(r), prefix_(std::move(prefix)) {}
  Router* router_;
  std::string prefix_;
  std::shared_ptr<Chain::Links> chain_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Global middleware: applies to routes registered after this call and to the
  // fallback installed (or re-installed) after it.
  void use(HandlerFn mw) { Chain::append(global_, std::move(mw)); }
  // A group at the root with an empty chain of its own.
  Group group(std::string_view prefix = "") { return Group(this, std::string(prefix)); }
  // Handler for unmatched requests; its chain is the global middleware as it stands now.
  // memory_only: the handler never blocks, so the fallback runs inline like a get_inline route.
  void set_fallback(HandlerFn h, bool memory_only = false);
  // Rebuilds the fallback chain from the global middleware as it stands now (the HSTS
  // middleware joins only the fallback this way).
  void rebuild_fallback();

  // Addresses (or CIDR ranges) of proxies whose X-Forwarded-For / X-Real-IP are believed.
  Status set_trusted_proxies(const std::vector<std::string>& proxies);
  // Whether set_trusted_proxies would take the list (start-up checks it before writing anything).
  static Status check_trusted_proxies(const std::vector<std::string>& proxies);
  // The client address of a request: the peer, or the forwarding headers when the peer
  // is a trusted proxy (right-most address that is not itself a trusted proxy).
  // Every address comes out canonical (http/ipaddr.h); a forwarded entry that is no
  // address is returned as it stands (at most kMaxOpaqueClient bytes), an opaque key.
  std::string client_ip(const Request& req) const;
  bool is_trusted_proxy(std::string_view ip) const;
  static constexpr size_t kMaxOpaqueClient = 64;

  // First registration error (conflicting or malformed patterns); start-up checks it.
  Status check() const;
  // Registered "METHOD /path" lines in registration order (debug output, tests).
  const std::vector<std::string>& routes() const { return listing_; }

  // Routes one request: fills ctx.client_ip, ctx.route and ctx.params and runs the chain.
  void serve(Ctx& ctx) const;

  // A middleware that may block at times adds a guard answering whether it would run
  // without blocking now; inline routes go through the worker pool while any answers no.
  void add_inline_guard(std::function<bool()> ready) { inline_guards_.push_back(std::move(ready)); }
  // Whether the server may run serve() on the I/O thread that read the request: a
  // trailing-slash redirect (answered before any middleware), or, while every guard
  // agrees, a route registered with get_inline, a memory-only fallback, or a request that
  // a RefusingMiddleware early in its chain is going to refuse (recorded with
  // RefusingMiddleware::set_inline_refusal; ctx.client_ip is filled for the check).
  bool runs_inline(Ctx& ctx) const;
  bool runs_inline(const Request& req) const;
  // The body rule of the route a method and decoded path reach (BodySpec{} for
  // unmatched ones), and its limit alone.
  BodySpec body_spec(std::string_view method, std::string_view path) const;
  uint64_t body_limit(std::string_view method, std::string_view path) const { return body_spec(method, path).limit; }

  struct Node;  // matching tree (router.cpp)
  struct Route;

 private:
  friend class Group;
  struct Match;
  // The refusing middleware of a chain that may be run on the I/O thread: those among its
  // global links (counted as memory only) and those right after them.
  using Refusals = std::vector<const RefusingMiddleware*>;
  static Refusals refusals_of(const Chain& chain);
  void add(std::string_view method, const std::string& path, Chain chain);
  const Chain* lookup(std::string_view method, std::string_view path, Ctx* ctx,
                      const Refusals** refusals = nullptr) const;
  bool guards_agree() const;
  // Fills ctx.client_ip and ctx.client_is_trusted_proxy.
  void set_client(Ctx& ctx) const;
  // client_ip, and whether that address is itself a trusted proxy.
  std::string client_of(const Request& req, bool& trusted) const;

  std::shared_ptr<Chain::Links> global_;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees_;  // one per method
  Chain fallback_;
  Refusals fallback_refusals_;
  bool fallback_inline_ = false;
  std::vector<const Chain*> inline_chains_;
  std::vector<std::function<bool()>> inline_guards_;
  std::vector<std::pair<const Chain*, BodySpec>> body_specs_;
  std::string first_error_;
  std::vector<std::string> listing_;
  struct Cidr {
    unsigned char addr[16];
    int bits;
    bool v4;
  };
  static Result<std::vector<Cidr>> parse_trusted_proxies(const std::vector<std::string>& proxies);
  std::vector<Cidr> trusted_;
  uint64_t trust_list_ = 0;  // a number no other router or list of trusted proxies has
};

}  // namespace qirova::http
