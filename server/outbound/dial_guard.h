#pragma once
// The connect-time address guard for requests to addresses that users choose (link
// previews, model providers): every concrete address a client is about to connect
// to is checked right before the socket opens, so a name that resolves differently
// between two look-ups cannot reach a refused address. Refused: addresses that are
// not publicly routable, this server's registered own addresses, and the networks of
// the host's interfaces.
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qirova::outbound {

// An IP address in canonical form: an IPv4-mapped IPv6 address is stored as IPv4,
// and a zone is never kept. IPv4 uses the first 4 bytes.
struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> b{};
  int bits() const { return v6 ? 128 : 32; }
  bool operator==(const IpAddr&) const = default;
  std::string text() const;
};
// Text form ("1.2.3.4", "::1", "fe80::1%eth0" - the zone is dropped); nullopt when invalid.
std::optional<IpAddr> parse_ip(std::string_view text);
// Raw bytes (4 or 16), canonicalised.
std::optional<IpAddr> ip_from_bytes(std::span<const uint8_t> bytes);

struct Prefix {
  IpAddr addr;  // host bits cleared
  int len = 0;
  bool contains(const IpAddr& a) const;
};
// "a.b.c.d/n" or "x::/n"; nullopt when invalid.
std::optional<Prefix> parse_prefix(std::string_view text);
// An interface address with its mask: 4 or 16 bytes each, a contiguous mask; an IPv6
// prefix longer than 64 is widened to 64 so a host's /128 covers its whole /64.
std::optional<Prefix> prefix_from_ipnet(std::span<const uint8_t> addr, std::span<const uint8_t> mask);

// False for loopback, private, unspecified, link-local, multicast and the blocked prefixes.
bool is_public_addr(const IpAddr& a);

// The registry of the server's own addresses, by source ("stun-detect", "turn-configured",
// "turn-relay"). Invalid texts are skipped; an empty list removes the source.
void SetKnownSelfAddrs(std::string_view source, const std::vector<std::string>& addrs);
bool IsKnownSelfAddr(const IpAddr& a);

// The host's interface prefixes, read at most once per `ttl` while reads succeed.
class InterfacePrefixCache {
 public:
  using Reader = std::function<Result<std::vector<Prefix>>()>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  InterfacePrefixCache(Reader reader, std::chrono::seconds ttl = std::chrono::seconds(30), Clock clock = {});
  // `tag` opens the warning lines ("[urlpreview]").
  Result<std::vector<Prefix>> get(std::string_view tag);

 private:
  Reader reader_;
  std::chrono::seconds ttl_;
  Clock clock_;
  std::mutex mu_;  // held across a re-read: one reader at a time
  std::vector<Prefix> list_;
  std::chrono::steady_clock::time_point read_at_{};
  bool held_ = false;
};
// getifaddrs: every address with a mask, converted with prefix_from_ipnet, in listing order.
Result<std::vector<Prefix>> read_interface_prefixes();
InterfacePrefixCache& interface_prefixes();  // the process one

// Yes when registered as one of ours or inside an interface network; an error when the
// interfaces were never readable.
Result<bool> is_self_addr(const IpAddr& a, std::string_view tag = "[outbound]");

// The server's own listening ports: a test allowance never opens them.
void SetOwnListenPorts(std::vector<uint16_t> ports);

struct DialPolicy {
  std::string tag = "outbound";  // error texts start "<tag>: "
  // Test allowance: 127.0.0.1 (that address only) on exactly these ports, never on
  // one of the server's own listening ports. Empty: none.
  std::vector<uint16_t> loopback_ports;
};

// The check for one concrete address and port.
Status check_dial(const DialPolicy& p, const IpAddr& a, uint16_t port);
// The same for a socket address ("unparseable dial address" for other families).
Status check_dial(const DialPolicy& p, const sockaddr* sa, socklen_t len);

// "8081,8082" -> ports; an error naming `setting` for anything else (empty items,
// non-digits, 0, above 65535).
Result<std::vector<uint16_t>> parse_port_list(std::string_view text, std::string_view setting);

}  // namespace qirova::outbound
