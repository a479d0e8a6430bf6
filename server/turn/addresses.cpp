/*
 * Finds the server's own addresses and records them with the outbound guard under two separate
 * labels. One path asks a STUN server how it sees this host; the other takes the configured public
 * IP, or else looks up the configured host name. The configured path also keeps its last address
 * and hands it to a single watch, both under g_watch_mu. Later moves of the host name enter
 * through ConfiguredHostMoved, which compares against the name noted by the latest registration.
 */
#include "turn/addresses.h"

#include <charconv>
#include <mutex>

#include "common/log.h"
#include "turn/client.h"
#include "outbound/dial_guard.h"

namespace qirova::turn {
namespace {

// Held by RegisterConfiguredSelfAddrs from the settings read to the end, so a slow look-up for old
// settings cannot finish after a newer registration and overwrite it.
std::mutex g_self_addrs_mu;

// The configured address as last registered, and its watch; apart from g_self_addrs_mu, which
// is held across look-ups.
std::mutex g_watch_mu;
std::optional<rtc::Address> g_configured;
// Tells a registration that found no address from no registration yet; g_configured is nullopt in
// both.
bool g_registered = false;
AddressWatch g_watch;
// The host name the settings name when no public IP does ("" otherwise): the relay's
// periodic look-up of it moves the address too.
std::string g_configured_host;

// The caller holds g_watch_mu and the watch runs under it, so a watch that calls
// WatchConfiguredAddress or registers an address itself would deadlock.
void publish_configured_locked(std::optional<rtc::Address> a) {
  g_configured = a;
  g_registered = true;
  if (g_watch) g_watch(a);
}

void publish_configured(std::optional<rtc::Address> a) {
  std::lock_guard lock(g_watch_mu);
  publish_configured_locked(a);
}

void note_configured_host(const std::string& host) {
  std::lock_guard lock(g_watch_mu);
  g_configured_host = host;
}

// "host", "host:port" or "[v6]:port".
bool split_host_port(std::string_view s, std::string& host, uint16_t& port) {
  port = 19302;
  std::string_view p;
  if (s.starts_with("[")) {
    size_t end = s.find(']');
    if (end == std::string_view::npos) return false;
    // For "[::1]:3478" end is 4, so the host is "::1" and the port text starts at index 6.
    host = std::string(s.substr(1, end - 1));
    if (end + 1 < s.size()) {
      if (s[end + 1] != ':') return false;
      p = s.substr(end + 2);
    }
  } else if (size_t c = s.find(':'); c != std::string_view::npos && s.find(':', c + 1) == std::string_view::npos) {
    host = std::string(s.substr(0, c));
    p = s.substr(c + 1);
  } else {
    // No colon, or several: a bare IPv6 address is taken whole and keeps the default port.
    host = std::string(s);
  }
  if (!p.empty()) {
    unsigned v = 0;
    auto r = std::from_chars(p.data(), p.data() + p.size(), v);
    if (r.ec != std::errc() || r.ptr != p.data() + p.size() || v == 0 || v > 65535) return false;
    port = uint16_t(v);
  }
  return !host.empty();
}

}  // namespace

Result<std::string> DetectPublicIP(std::string_view stun_server) {
  std::string host;
  uint16_t port = 0;
  if (stun_server.empty()) return fail("no STUN server configured (STUN_SERVER)");
  if (!split_host_port(stun_server, host, port)) return fail("invalid STUN server: " + std::string(stun_server));
  rtc::Address server;
  if (!rtc::Address::parse_ip(host, server)) {
    auto found = SystemLookupHost(host, std::chrono::seconds(3));
    if (!found) return fail("failed to create STUN client: " + found.error().message);
    auto v4 = FirstIPv4(*found);
    if (!v4) return fail("failed to create STUN client: no IPv4 address for " + host);
    server = *v4;
  }
  server.port = port;
  auto mapped = StunBinding(server, std::chrono::milliseconds(5000));
  if (!mapped) return fail("STUN binding request failed: " + mapped.error().message);
  std::string ip = mapped->ip_string();
  outbound::SetKnownSelfAddrs("stun-detect", {ip});
  return ip;
}

void RegisterConfiguredSelfAddrsWith(const std::string& public_ip, const std::string& hostname,
                                     const LookupHost& lookup, std::chrono::milliseconds deadline) {
  // Noted before the look-up, so a name that fails to resolve now can still be picked up by
  // ConfiguredHostMoved. With a public IP the name is cleared, and later moves of it are ignored.
  note_configured_host(public_ip.empty() ? hostname : std::string());
  if (!public_ip.empty()) {
    auto v4 = FirstIPv4({public_ip});
    outbound::SetKnownSelfAddrs("turn-configured", v4 ? std::vector<std::string>{v4->ip_string()}
                                                   : std::vector<std::string>{});
    return publish_configured(v4);
  }
  if (hostname.empty()) {
    outbound::SetKnownSelfAddrs("turn-configured", {});
    return publish_configured(std::nullopt);
  }
  auto found = lookup(hostname, deadline);
  if (!found) {
    log::warn("[turn] cannot resolve the configured hostname for the link-preview self-address list",
              {{"hostname", boost::json::string(hostname)}, {"error", boost::json::string(found.error().message)}});
    return;
  }
  auto v4 = FirstIPv4(*found);
  outbound::SetKnownSelfAddrs("turn-configured", v4 ? std::vector<std::string>{v4->ip_string()}
                                                 : std::vector<std::string>{});
  publish_configured(v4);
}

void ConfiguredHostMoved(const std::string& hostname, const rtc::Address& ip) {
  if (ip.v6) return;
  std::lock_guard lock(g_watch_mu);
  if (hostname.empty() || hostname != g_configured_host || (g_registered && g_configured == ip)) return;
  outbound::SetKnownSelfAddrs("turn-configured", {ip.ip_string()});
  // g_watch_mu is already held here; publish_configured would lock it a second time.
  publish_configured_locked(ip);
}

// Because watches run under the same mutex, the old one is neither running nor called again once
// this returns.
void WatchConfiguredAddress(AddressWatch watch) {
  std::lock_guard lock(g_watch_mu);
  g_watch = std::move(watch);
  if (g_watch && g_registered) g_watch(g_configured);
}

void RegisterConfiguredSelfAddrs(const std::function<std::pair<std::string, std::string>()>& settings) {
  std::lock_guard lock(g_self_addrs_mu);
  auto [ip, host] = settings();
  RegisterConfiguredSelfAddrsWith(ip, host, SystemLookupHost, TurnTimings{}.self_addr_deadline);
}

}  // namespace qirova::turn
