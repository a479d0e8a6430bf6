/*
 * Builds one tree of path segments per method at registration and walks it to find the chain for a
 * request. Group::handle joins the middleware runs into a chain, and add stores it in a Route at
 * the node where the path ends. When runs_inline is asked before serve, it leaves the chain, the
 * client address and any foreseen refusal in the Ctx, and serve goes on from those. Inline marks
 * and body rules are keyed by the address of a route's chain, so a Route must stay where it was
 * allocated.
 */
#include "http/router.h"

#include <algorithm>

#include <arpa/inet.h>

#include <cstring>
#include <atomic>
#include <unordered_map>

#include "common/encoding.h"
#include "http/ipaddr.h"

namespace qirova::http {

namespace {
// is_transparent lets statics be searched with a string_view, so matching a segment builds no
// std::string.
struct SegmentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// Numbers each trusted-proxy list a router takes (see client_of).
std::atomic<uint64_t> g_trust_lists{1};
}  // namespace

// A registered route. Most nodes of the tree end none, so a node holds its routes by
// pointer: the tree's nodes stay small, and so does the memory the route table takes.
struct Router::Route {
  Chain chain;
  std::string pattern;
  // Points into the functors held by chain's links, so it is valid only as long as they are.
  Refusals refusals;
  std::string rest_name;  // of a "*name" route
};

struct Router::Node {
  std::unordered_map<std::string, std::unique_ptr<Node>, SegmentHash, std::equal_to<>> statics;
  std::unique_ptr<Node> param;
  // One name serves all routes that pass through param; add refuses a second name here.
  std::string param_name;
  std::unique_ptr<Route> route;  // the route ending exactly at this node
  std::unique_ptr<Route> rest;   // a "*name" route whose rest starts after this node
};

namespace {

struct Found {
  const Router::Route* route = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
};

// rest: the path after the '/' that led to this node. Static segments are tried
// first, then the parameter, then a "*" rest.
bool match(const Router::Node* n, std::string_view rest, Found& f) {
  // Depth-first with backtracking: given "/a/b/c" and "/a/:x/d", the path "/a/b/d" first follows
  // the static "b", fails at "d", then comes back and matches with x = "b".
  size_t slash = rest.find('/');
  bool more = slash != std::string_view::npos;
  std::string_view seg = more ? rest.substr(0, slash) : rest;
  std::string_view tail = more ? rest.substr(slash + 1) : std::string_view();

  auto step = [&](const Router::Node* child) {
    if (more) return match(child, tail, f);
    // A path may end at a node that merely leads to longer routes; that is no match, and the
    // caller tries its next choice.
    if (!child->route) return false;
    f.route = child->route.get();
    return true;
  };

  if (auto it = n->statics.find(seg); it != n->statics.end() && step(it->second.get())) return true;
  // A parameter never takes an empty segment, so "/u/" does not reach "/u/:id".
  if (n->param && !seg.empty()) {
    f.params.emplace_back(n->param_name, std::string(seg));
    if (step(n->param.get())) return true;
    // Takes back the value of the failed branch, or it would show up among the parameters of a
    // later match.
    f.params.pop_back();
  }
  if (n->rest) {
    f.params.emplace_back(n->rest->rest_name, "/" + std::string(rest));
    f.route = n->rest.get();
    return true;
  }
  return false;
}

// On success out holds 4 meaningful bytes when v4 is set, else 16. The text is copied because
// inet_pton needs a terminating zero, and the length test leaves room for it.
bool parse_ip(std::string_view s, unsigned char out[16], bool& v4) {
  char z[INET6_ADDRSTRLEN];
  if (s.size() >= sizeof z) return false;
  std::memcpy(z, s.data(), s.size());
  z[s.size()] = 0;
  if (inet_pton(AF_INET, z, out) == 1) {
    v4 = true;
    return true;
  }
  if (inet_pton(AF_INET6, z, out) == 1) {
    v4 = false;
    // An IPv4-mapped IPv6 address is treated as the IPv4 address.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(out, mapped, 12) == 0) {
      std::memmove(out, out + 12, 4);
      v4 = true;
    }
    return true;
  }
  return false;
}

}  // namespace

namespace {
constexpr std::string_view kInlineRefusal = "http.inline_refusal";
}  // namespace

const void* RefusingMiddleware::inline_refusal(const Ctx& ctx) {
  // Spares building the key string for a request that carries no values.
  if (ctx.values.empty()) return nullptr;
  auto it = ctx.values.find(std::string(kInlineRefusal));
  if (it == ctx.values.end()) return nullptr;
  const void* const* p = std::any_cast<const void*>(&it->second);
  return p ? *p : nullptr;
}

// The value must be stored as exactly const void*, the type that the any_cast in inline_refusal
// asks for.
void RefusingMiddleware::set_inline_refusal(Ctx& ctx, const void* id) { ctx.values[std::string(kInlineRefusal)] = id; }

void RefusingMiddleware::operator()(Ctx& ctx) const {
  // The refusal is given without asking refuses again: if run let the request pass by now, the
  // rest of the chain, which may block, would run on the I/O thread. Copies of a middleware share
  // one Parts and so have the same id.
  if (ctx.on_io_thread && inline_refusal(ctx) == id()) {
    p_->refuse(ctx);
    ctx.abort();
    return;
  }
  p_->run(ctx);
}

Router::Router() {
  // Trusted by default: the local machine.
  (void)set_trusted_proxies({"127.0.0.1", "::1"});
}

Router::~Router() = default;

Group Group::group(std::string_view sub) const {
  Group g(router_, prefix_ + std::string(sub));
  g.chain_ = chain_;  // shared: the first use() on either side makes that side a new run
  return g;
}

void Group::handle(std::string_view method, std::string_view path, std::vector<HandlerFn> fns) {
  // The global run has to come first, because refusals_of takes run 0 for the global middleware.
  router_->add(method, prefix_ + std::string(path), Chain({router_->global_, chain_}, std::move(fns)));
}

void Group::mark_inline(std::string_view method, std::string_view path) {
  std::string full = prefix_ + std::string(path);
  Ctx probe;
  // The pattern is looked up as if it were a path: "/u/:id" reaches its own parameter node with
  // ":id" as the value. Comparing the route found with full keeps the mark off another route that
  // happens to match.
  const auto* chain = router_->lookup(method, full, &probe);
  if (chain && probe.route == full) router_->inline_chains_.push_back(chain);
}

void Group::body(std::string_view method, std::string_view path, BodySpec spec) {
  std::string full = prefix_ + std::string(path);
  Ctx probe;
  const auto* chain = router_->lookup(method, full, &probe);
  if (!chain || probe.route != full) {
    // Kept as a registration error, so check() reports a rule that names no route.
    if (router_->first_error_.empty()) router_->first_error_ = std::string(method) + " " + full + ": body rule for no route";
    return;
  }
  // A second rule for the same route replaces the first.
  for (auto& [c, s] : router_->body_specs_)
    if (c == chain) {
      s = spec;
      return;
    }
  router_->body_specs_.emplace_back(chain, spec);
}

BodySpec Router::body_spec(std::string_view method, std::string_view path) const {
  if (body_specs_.empty()) return {};
  const auto* chain = lookup(method, path, nullptr);
  // An unmatched path gives a null chain, which equals no key here, since body() stores only
  // chains it found.
  for (const auto& [c, spec] : body_specs_)
    if (c == chain) return spec;
  return {};
}

// With no guards registered the answer is yes; otherwise the first no ends the search.
bool Router::guards_agree() const {
  for (const auto& ready : inline_guards_)
    if (!ready()) return false;
  return true;
}

// Works on a copy of the request, and what it finds goes away with the probe. A caller that goes
// on to serve() needs the Ctx overload to keep a foreseen refusal.
bool Router::runs_inline(const Request& req) const {
  Ctx probe;
  probe.req = req;
  return runs_inline(probe);
}

bool Router::runs_inline(Ctx& ctx) const {
  const Request& req = ctx.req;
  const Refusals* refusals = nullptr;
  const auto* chain = lookup(req.method, req.path, &ctx, &refusals);
  // Lets serve skip a second lookup; route and params are filled by this one. Null makes serve
  // look again.
  ctx.routed_ = chain;
  if (!chain) {
    // The trailing-slash redirect is answered before any middleware (serve).
    if (req.method != "CONNECT" && req.path.size() > 1) {
      const std::string& p = req.path;
      if (p.back() == '/' ? lookup(req.method, std::string_view(p).substr(0, p.size() - 1), nullptr)
                          : lookup(req.method, p + "/", nullptr))
        return true;
    }
    if (fallback_.own().empty()) return false;
    if (fallback_inline_) return guards_agree();
    refusals = &fallback_refusals_;
  } else if (std::find(inline_chains_.begin(), inline_chains_.end(), chain) != inline_chains_.end()) {
    return guards_agree();
  }
  // The guards count here too, because the links ahead of the refusing one still run on the I/O
  // thread.
  if (!refusals || refusals->empty() || !guards_agree()) return false;
  // The refuses callbacks read ctx.client_ip, so it must be set before the loop.
  set_client(ctx);
  for (const RefusingMiddleware* r : *refusals)
    if (r->refuses(ctx)) {
      RefusingMiddleware::set_inline_refusal(ctx, r->id());
      return true;
    }
  return false;
}

// Walks the links in running order and stops at the first one past the global run that is not a
// refusing middleware, as it might block. With global [A, R1], group [R2, B] and own [R3, H],
// memory_only is 2 and the result is R1, R2: A is passed over at index 0, and B at index 3 ends
// the walk before R3.
Router::Refusals Router::refusals_of(const Chain& chain) {
  Refusals out;
  const size_t memory_only = chain.run(0).size();
  size_t i = 0;
  for (size_t run = 0; run < Chain::kRuns; ++run)
    for (const HandlerFn& link : chain.run(run)) {
      const auto* r = link.target<RefusingMiddleware>();
      if (r) out.push_back(r);
      else if (i >= memory_only) return out;
      ++i;
    }
  return out;
}

void Router::add(std::string_view method, const std::string& path, Chain chain) {
  // Only the first error is kept. A refused route is not listed, and nodes already made for it
  // hold no route, so they match nothing by themselves.
  auto bad = [&](std::string why) {
    if (first_error_.empty()) first_error_ = std::string(method) + " " + path + ": " + why;
  };
  // Fills a route slot of the tree; false when a route holds it already.
  auto place = [&](std::unique_ptr<Route>& slot, std::string rest_name) {
    if (slot) return false;
    slot = std::make_unique<Route>();
    slot->chain = std::move(chain);
    slot->pattern = path;
    // Read from the slot, as chain has been moved from by now.
    slot->refusals = refusals_of(slot->chain);
    slot->rest_name = std::move(rest_name);
    return true;
  };
  if (path.empty() || path[0] != '/') return bad("path must begin with '/'");
  Node* root = nullptr;
  for (auto& [m, t] : trees_)
    if (m == method) root = t.get();
  if (!root) {
    trees_.emplace_back(std::string(method), std::make_unique<Node>());
    root = trees_.back().second.get();
  }
  Node* n = root;
  std::string_view rest = std::string_view(path).substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    bool more = slash != std::string_view::npos;
    std::string_view seg = more ? rest.substr(0, slash) : rest;
    if (!seg.empty() && seg[0] == '*') {
      if (more) return bad("a '*' parameter must end the path");
      if (seg.size() < 2) return bad("a '*' parameter needs a name");
      // A rest route hangs on the node before the '*', so it can stand beside static and parameter
      // children, which match tries first.
      if (!place(n->rest, std::string(seg.substr(1)))) return bad("route registered twice");
      break;
    }
    Node* child;
    if (!seg.empty() && seg[0] == ':') {
      std::string name(seg.substr(1));
      if (name.empty()) return bad("a ':' parameter needs a name");
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = name;
      } else if (n->param_name != name) {
        // "/u/:id" followed by "/u/:name/x" ends here, since both would share one parameter node.
        return bad("parameter ':" + name + "' conflicts with ':" + n->param_name + "'");
      }
      child = n->param.get();
    } else {
      // An empty segment is a static child like the others: "/" ends at the child named "", and
      // "/a" and "/a/" are different routes.
      auto it = n->statics.find(seg);
      if (it == n->statics.end()) it = n->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      child = it->second.get();
    }
    n = child;
    if (!more) {
      if (!place(n->route, {})) return bad("route registered twice");
      break;
    }
    rest = rest.substr(slash + 1);
  }
  listing_.push_back(std::string(method) + " " + path);
}

// On a miss ctx and refusals are left untouched. The chain returned lives inside its Route, so its
// address can serve as the route's identity for as long as the router exists.
const Chain* Router::lookup(std::string_view method, std::string_view path, Ctx* ctx,
                            const Refusals** refusals) const {
  if (path.empty() || path[0] != '/') return nullptr;
  const Node* root = nullptr;
  for (const auto& [m, t] : trees_)
    if (m == method) root = t.get();
  if (!root) return nullptr;
  Found f;
  if (!match(root, path.substr(1), f)) return nullptr;
  if (refusals) *refusals = &f.route->refusals;
  if (ctx) {
    ctx->route = f.route->pattern;
    ctx->params = std::move(f.params);
  }
  return &f.route->chain;
}

void Router::set_fallback(HandlerFn h, bool memory_only) {
  Chain::Links own;
  own.push_back(std::move(h));
  fallback_ = Chain({global_, nullptr}, std::move(own));
  fallback_inline_ = memory_only;
  // Must follow the assignment to fallback_, as the pointers lead into the links of the new chain.
  fallback_refusals_ = refusals_of(fallback_);
}

void Router::rebuild_fallback() {
  if (fallback_.own().empty()) return;
  // Copied out first, because set_fallback replaces the chain that holds it.
  HandlerFn h = fallback_.own().back();
  set_fallback(std::move(h), fallback_inline_);
}

// One bad entry fails the whole list. An entry without a '/' stands for a single address, 32 or
// 128 bits long.
Result<std::vector<Router::Cidr>> Router::parse_trusted_proxies(const std::vector<std::string>& proxies) {
  std::vector<Cidr> out;
  for (const std::string& p : proxies) {
    std::string_view s = str::trim(p);
    Cidr c{};
    int bits = -1;
    if (auto slash = s.find('/'); slash != std::string_view::npos) {
      auto b = str::to_int(s.substr(slash + 1));
      if (!b) return fail("invalid trusted proxy " + std::string(s));
      bits = static_cast<int>(*b);
      s = s.substr(0, slash);
    }
    if (!parse_ip(s, c.addr, c.v4)) return fail("invalid trusted proxy " + p);
    // An IPv4-mapped address has become v4 by now, so its prefix is counted in IPv4 bits: "/8" is
    // accepted after one, "/104" is refused.
    int max = c.v4 ? 32 : 128;
    if (bits < 0) bits = max;
    if (bits > max) return fail("invalid trusted proxy " + p);
    c.bits = bits;
    out.push_back(c);
  }
  return out;
}

Status Router::check_trusted_proxies(const std::vector<std::string>& proxies) {
  auto parsed = parse_trusted_proxies(proxies);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

Status Router::set_trusted_proxies(const std::vector<std::string>& proxies) {
  auto parsed = parse_trusted_proxies(proxies);
  if (!parsed) return std::unexpected(parsed.error());
  // Reached only when the whole list parsed; a bad list leaves the old one in force.
  trusted_ = std::move(*parsed);
  // A new number makes the peer answers that threads have cached for the old list stale.
  trust_list_ = g_trust_lists.fetch_add(1, std::memory_order_relaxed);
  return {};
}

bool Router::is_trusted_proxy(std::string_view ip) const {
  if (trusted_.empty()) return false;
  unsigned char a[16];
  bool v4;
  if (!parse_ip(ip, a, v4)) return false;
  for (const Cidr& c : trusted_) {
    if (c.v4 != v4) continue;
    // Whole bytes are compared first, then the leftover bits. For /12, full is 1, rem is 4 and the
    // mask is 0xf0: against a second byte of 16, 31 differs by 0x0f and matches, while 32 differs
    // by 0x30 and does not. Testing rem first keeps a /128 from reading a[16].
    int full = c.bits / 8, rem = c.bits % 8;
    if (std::memcmp(a, c.addr, full) != 0) continue;
    if (rem && ((a[full] ^ c.addr[full]) & (0xff << (8 - rem)) & 0xff)) continue;
    return true;
  }
  return false;
}

std::string Router::client_ip(const Request& req) const {
  bool trusted;
  return client_of(req, trusted);
}

std::string Router::client_of(const Request& req, bool& trusted) const {
  // Every request of a connection asks about the same peer: each thread keeps the
  // answer for its last peer (under this router's current proxy list).
  struct Peer {
    uint64_t list = 0;
    std::string raw, canonical;
    bool trusted = false;
  };
  thread_local Peer last;
  // The cache is per thread, not per router, so the list number is compared along with the peer.
  // Numbers start at 1, so the initial 0 never passes for a real list.
  if (last.list != trust_list_ || last.raw != req.peer_ip) {
    auto peer = canonical_ip(req.peer_ip);
    last.canonical = peer ? std::move(*peer) : req.peer_ip;
    last.trusted = is_trusted_proxy(last.canonical);
    last.raw = req.peer_ip;
    last.list = trust_list_;
  }
  std::string self = last.canonical;
  trusted = last.trusted;
  // For a peer that is no trusted proxy the forwarding headers are ignored; otherwise a client
  // could pick its own address.
  if (!trusted) return self;
  // X-Real-IP counts only when X-Forwarded-For is absent or its entries give no result.
  for (std::string_view h : {"X-Forwarded-For", "X-Real-IP"}) {
    auto v = req.headers.get(h);
    if (!v) continue;
    auto items = str::split(*v, ',');
    // Right to left: the first entry that is not one of our proxies is the client.
    for (size_t i = items.size(); i-- > 0;) {
      std::string_view raw = str::trim(items[i]);
      if (raw.empty()) continue;
      auto ip = canonical_ip(raw);
      // An entry that is no address still names the far side, not the proxy: it
      // becomes an opaque key of its own rather than the proxy's address.
      if (!ip) {
        trusted = false;
        return std::string(raw.substr(0, kMaxOpaqueClient));
      }
      trusted = is_trusted_proxy(*ip);
      // With "C, P2, P1", where P1 and P2 are trusted, the loop passes both and returns C. If C is
      // trusted as well, it is still returned, being the farthest entry, and trusted stays true.
      if (i == 0 || !trusted) return std::move(*ip);
    }
  }
  trusted = true;
  return self;
}

Status Router::check() const {
  if (first_error_.empty()) return {};
  return fail("route table: " + first_error_);
}

void Router::set_client(Ctx& ctx) const {
  ctx.client_ip = client_of(ctx.req, ctx.client_is_trusted_proxy);
  // Tells serve that the address is settled, so it is not worked out twice.
  ctx.client_known_ = true;
}

void Router::serve(Ctx& ctx) const {
  if (!ctx.client_known_) set_client(ctx);
  const std::string& method = ctx.req.method;
  const std::string& path = ctx.req.path;
  if (const auto* chain = ctx.routed_ ? ctx.routed_ : lookup(method, path, &ctx)) {
    ctx.set_chain(chain);
    ctx.next();
    return;
  }
  // One trailing slash too many or too few: redirect to the route, before any middleware.
  if (method != "CONNECT" && path.size() > 1) {
    bool strip = path.back() == '/';
    std::string alt = strip ? path.substr(0, path.size() - 1) : path + "/";
    // Built from the escaped path, so escapes in other segments reach the Location unchanged.
    std::string loc = ctx.req.raw_path.empty() ? path : ctx.req.raw_path;
    // The slash to drop may arrive escaped ("%2F"): drop it in that form, so the
    // location never names the request's own path again.
    bool placed = !strip;
    if (strip && loc.ends_with('/')) loc.pop_back(), placed = true;
    else if (strip && loc.size() >= 3 && str::iequals(std::string_view(loc).substr(loc.size() - 3), "%2f"))
      loc.resize(loc.size() - 3), placed = true;
    if (placed && lookup(method, alt, nullptr)) {
      if (!strip) loc += '/';
      if (ctx.req.target.find('?') != std::string::npos) loc += "?" + ctx.req.raw_query;
      // 307 makes the client repeat the same method and body; after a 301 many clients turn a POST
      // into a GET.
      ctx.redirect(method == "GET" ? 301 : 307, loc);
      return;
    }
  }
  // The fallback's chain runs with no route and no parameters.
  ctx.route.clear();
  ctx.params.clear();
  ctx.set_chain(&fallback_);
  ctx.next();
}

}  // namespace qirova::http
