/*
 * Decides whether one concrete address and port may be connected to. Texts and raw bytes are first
 * turned into a canonical IpAddr, so a v4-mapped address meets the IPv4 rules. check_dial then
 * asks in a fixed order: the loopback allowance, the table of refused prefixes, the registry of
 * own addresses and the cached interface networks. The registry, the own ports and the cache live
 * for the whole process behind separate locks, so the setters may run while other threads dial. If
 * the interfaces could not be read at all, the dial is refused.
 */
#include "outbound/dial_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <shared_mutex>

#include <boost/json/string.hpp>

#include "common/encoding.h"
#include "common/log.h"

namespace qirova::outbound {
namespace {

bool v4_mapped(const uint8_t* b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

// The 12 unused bytes stay zero. The defaulted equality compares all 16, so leftovers there would
// make equal IPv4 addresses differ.
IpAddr make_v4(const uint8_t* b) {
  IpAddr a;
  std::memcpy(a.b.data(), b, 4);
  return a;
}

IpAddr make_v6(const uint8_t* b) {
  if (v4_mapped(b)) return make_v4(b + 12);
  IpAddr a;
  a.v6 = true;
  std::memcpy(a.b.data(), b, 16);
  return a;
}

void clear_host_bits(IpAddr& a, int len) {
  for (int i = 0; i < a.bits() / 8; ++i) {
    // Network bits left in byte i. For an IPv4 address and len 20 that is 8, 8, 4, 0, giving the
    // masks ff, ff, f0, 00.
    int keep = std::clamp(len - i * 8, 0, 8);
    a.b[size_t(i)] &= uint8_t(keep == 0 ? 0 : 0xff << (8 - keep));
  }
}

// Address classes and prefixes that are never dialled.
const std::vector<Prefix>& refused_prefixes() {
  // Built once, on first use. Each literal must parse, because the result is dereferenced without
  // a test. Overlapping entries do no harm: one match is enough to refuse.
  static const std::vector<Prefix> list = [] {
    std::vector<Prefix> out;
    for (const char* t : {
             // loopback, private, unspecified, link-local, multicast
             "127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7",
             "0.0.0.0/32", "::/128", "169.254.0.0/16", "fe80::/10", "224.0.0.0/4", "ff00::/8",
             // special-purpose blocks
             "0.0.0.0/8", "100.64.0.0/10", "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24", "198.18.0.0/15",
             "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4", "168.63.129.16/32", "::/8", "64:ff9b::/96",
             "64:ff9b:1::/48", "100::/64", "100:0:0:1::/64", "2001::/23", "2001:db8::/32", "2002::/16",
             "3fff::/20", "5f00::/16", "fec0::/10"})
      out.push_back(*parse_prefix(t));
    return out;
  }();
  return list;
}

struct SelfRegistry {
  std::shared_mutex mu;
  // Keyed by source so that one source can replace or withdraw its addresses without touching
  // another's. std::less<> allows look-ups by string_view.
  std::map<std::string, std::vector<IpAddr>, std::less<>> by_source;
};
SelfRegistry& self_registry() {
  static SelfRegistry r;
  return r;
}

// Guards g_own_ports, which is replaced whole while dials may be reading it.
std::mutex g_ports_mu;
std::vector<uint16_t> g_own_ports;

bool own_port(uint16_t port) {
  std::lock_guard lk(g_ports_mu);
  return std::find(g_own_ports.begin(), g_own_ports.end(), port) != g_own_ports.end();
}

}  // namespace

std::string IpAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(v6 ? AF_INET6 : AF_INET, b.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddr> parse_ip(std::string_view text) {
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    // An empty zone ("fe80::1%") and a zone on an IPv4 text are both invalid.
    if (pct + 1 >= text.size() || text.find(':') == std::string_view::npos) return std::nullopt;
    text = text.substr(0, pct);  // the zone only names an interface
  }
  // The constant counts the terminating zero, so a text of that length or more cannot be an
  // address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return make_v4(buf);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return make_v6(buf);
  return std::nullopt;
}

std::optional<IpAddr> ip_from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) return make_v4(bytes.data());
  if (bytes.size() == 16) return make_v6(bytes.data());
  return std::nullopt;
}

bool Prefix::contains(const IpAddr& a) const {
  if (a.v6 != addr.v6) return false;
  IpAddr masked = a;
  clear_host_bits(masked, len);
  return masked == addr;
}

std::optional<Prefix> parse_prefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = parse_ip(text.substr(0, slash));
  std::string_view n = text.substr(slash + 1);
  // At most three digits keep len below 1000, so the sum cannot overflow.
  if (!a || n.empty() || n.size() > 3) return std::nullopt;
  int len = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
    len = len * 10 + (c - '0');
  }
  if (len > a->bits()) return std::nullopt;
  Prefix p{*a, len};
  clear_host_bits(p.addr, len);
  return p;
}

std::optional<Prefix> prefix_from_ipnet(std::span<const uint8_t> addr, std::span<const uint8_t> mask) {
  if (addr.size() != 4 && addr.size() != 16) return std::nullopt;
  if (mask.size() != 4 && mask.size() != 16) return std::nullopt;
  int ones = 0;
  bool zero_seen = false;
  for (uint8_t byte : mask)
    for (int bit = 7; bit >= 0; --bit) {
      bool one = (byte >> bit) & 1;
      if (one && zero_seen) return std::nullopt;  // not a run of ones then zeros
      if (one) ++ones;
      else zero_seen = true;
    }
  auto a = ip_from_bytes(addr);
  if (!a) return std::nullopt;
  int len = ones;
  // A 16-byte mask on an IPv4 address also counts the 96 leading bits of the mapped form: 112 ones
  // mean /16. Fewer than 96 turn negative and are refused below.
  if (!a->v6 && mask.size() == 16) len -= 96;
  if (len < 0 || len > a->bits()) return std::nullopt;
  if (a->v6 && len > 64) len = 64;
  Prefix p{*a, len};
  clear_host_bits(p.addr, len);
  return p;
}

bool is_public_addr(const IpAddr& a) {
  for (const Prefix& p : refused_prefixes())
    if (p.contains(a)) return false;
  return true;
}

void SetKnownSelfAddrs(std::string_view source, const std::vector<std::string>& addrs) {
  std::vector<IpAddr> list;
  // Parsed before the lock is taken, so dials wait only for the swap.
  for (const auto& t : addrs)
    if (auto a = parse_ip(t)) list.push_back(*a);
  auto& r = self_registry();
  std::unique_lock lk(r.mu);
  // Also reached when texts were given but none parsed: the old addresses of this source are
  // dropped, not kept.
  if (list.empty()) {
    if (auto it = r.by_source.find(source); it != r.by_source.end()) r.by_source.erase(it);
  } else {
    r.by_source[std::string(source)] = std::move(list);
  }
}

bool IsKnownSelfAddr(const IpAddr& a) {
  auto& r = self_registry();
  std::shared_lock lk(r.mu);
  for (const auto& [src, list] : r.by_source)
    if (std::find(list.begin(), list.end(), a) != list.end()) return true;
  return false;
}

InterfacePrefixCache::InterfacePrefixCache(Reader reader, std::chrono::seconds ttl, Clock clock)
    : reader_(std::move(reader)), ttl_(ttl), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

Result<std::vector<Prefix>> InterfacePrefixCache::get(std::string_view tag) {
  std::lock_guard lk(mu_);
  auto now = clock_();
  // held_ tells a real read from the initial zero time. With a ttl of 30 s, a list read at 0 s is
  // served at 29 s and read again at 30 s.
  if (held_ && now - read_at_ < ttl_) return list_;
  auto fresh = reader_();
  if (fresh) {
    list_ = std::move(*fresh);
    // Taken before the read, so a slow read counts towards the list's age.
    read_at_ = now;
    held_ = true;
    return list_;
  }
  boost::json::value err(boost::json::string(fresh.error().message));
  if (held_) {
    log::warn(std::string(tag) + " cannot re-read network interfaces; using the previous list", {{"error", err}});
    return list_;  // read time unchanged: the next call tries again
  }
  log::warn(std::string(tag) + " cannot read network interfaces; refusing link previews until it works",
            {{"error", err}});
  // Without an earlier list the error goes up through is_self_addr to check_dial, which refuses
  // the dial.
  return std::unexpected(fresh.error());
}

Result<std::vector<Prefix>> read_interface_prefixes() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(std::string("getifaddrs: ") + std::strerror(errno));
  // Frees the list on every way out, also if push_back throws.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, freeifaddrs);
  std::vector<Prefix> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address or a mask; there is no network to derive
    // from it.
    if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != i->ifa_netmask->sa_family) continue;
    std::optional<Prefix> p;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
      p = prefix_from_ipnet({reinterpret_cast<const uint8_t*>(&a->sin_addr), 4},
                            {reinterpret_cast<const uint8_t*>(&m->sin_addr), 4});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      auto* m = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
      p = prefix_from_ipnet({a->sin6_addr.s6_addr, 16}, {m->sin6_addr.s6_addr, 16});
    }
    // Empty for other address families and for masks with gaps; such an entry is skipped.
    if (p) out.push_back(*p);
  }
  return out;
}

InterfacePrefixCache& interface_prefixes() {
  static InterfacePrefixCache c(read_interface_prefixes);
  return c;
}

Result<bool> is_self_addr(const IpAddr& a, std::string_view tag) {
  // Asked first, so a registered address is recognised even while the interfaces cannot be read.
  if (IsKnownSelfAddr(a)) return true;
  auto prefixes = interface_prefixes().get(tag);
  if (!prefixes) return std::unexpected(prefixes.error());
  for (const Prefix& p : *prefixes)
    if (p.contains(a)) return true;
  return false;
}

void SetOwnListenPorts(std::vector<uint16_t> ports) {
  std::lock_guard lk(g_ports_mu);
  g_own_ports = std::move(ports);
}

Status check_dial(const DialPolicy& p, const IpAddr& a, uint16_t port) {
  static const IpAddr kLoopback = *parse_ip("127.0.0.1");
  if (a == kLoopback && !own_port(port) &&
      std::find(p.loopback_ports.begin(), p.loopback_ports.end(), port) != p.loopback_ports.end())
    return {};
  if (!is_public_addr(a)) return fail("dial_refused", p.tag + ": address is not publicly routable");
  auto self = is_self_addr(a, "[" + p.tag + "]");
  // Not knowing counts as a refusal.
  if (!self) return fail("dial_refused", p.tag + ": cannot tell whether address is local: " + self.error().message);
  if (*self) return fail("dial_refused", p.tag + ": address belongs to this server or its network");
  return {};
}

Status check_dial(const DialPolicy& p, const sockaddr* sa, socklen_t len) {
  // The length is checked before the cast, so a short structure is not read past its end.
  if (sa && sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return check_dial(p, make_v4(reinterpret_cast<const uint8_t*>(&in->sin_addr)), ntohs(in->sin_port));
  }
  if (sa && sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return check_dial(p, make_v6(in6->sin6_addr.s6_addr), ntohs(in6->sin6_port));
  }
  std::string what = sa ? "address family " + std::to_string(sa->sa_family) : "no address";
  return fail("dial_refused", p.tag + ": unparseable dial address " + str::quoted(what));
}

Result<std::vector<uint16_t>> parse_port_list(std::string_view text, std::string_view setting) {
  std::vector<uint16_t> out;
  auto bad = [&] {
    return fail(std::string(setting), std::string(setting) + " must be a comma-separated list of ports (1-65535)");
  };
  size_t start = 0;
  // The <= lets a trailing comma produce one more, empty item: for "80," start becomes 3, the
  // text's length, and the item is refused. An empty text fails the same way.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Five digits reach at most 99999, which fits v; the range test follows below.
    if (item.empty() || item.size() > 5) return bad();
    uint32_t v = 0;
    for (char c : item) {
      if (c < '0' || c > '9') return bad();
      v = v * 10 + uint32_t(c - '0');
    }
    if (v == 0 || v > 65535) return bad();
    out.push_back(uint16_t(v));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace qirova::outbound
