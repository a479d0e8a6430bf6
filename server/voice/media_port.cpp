/*
 * Turns the environment's port setting into a number, opens one UDP mux and builds the list of
 * addresses announced for it. open() has to succeed before a public address is added, since the
 * port is taken from the mux it stores. The interfaces are read once, at opening; after that only
 * the public address changes, through add_public_ip() or the watcher, and both reach every copy of
 * the candidates.
 */
#include "voice/media_port.h"

#include <boost/json.hpp>

#include "common/log.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace qirova::voice {

Result<uint16_t> media_port_from_env() {
  const char* v = std::getenv("VOICE_UDP_PORT");
  if (!v || !*v) return kDefaultMediaPort;
  std::string_view s(v);
  unsigned port = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), port);
  // The whole text must be consumed: "12ab" yields 12 but stops at the a, so it is refused.
  // "70000" fits an unsigned and is caught by the range test.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || port == 0 || port > 65535)
    return fail("VALIDATION_ERROR", "VOICE_UDP_PORT must be a port number (1-65535)");
  return uint16_t(port);
}

namespace {
// `public_ip` with `port` when it is an IPv4 address.
std::optional<rtc::Address> public_candidate(uint16_t port, std::string_view public_ip) {
  rtc::Address pub;
  pub.port = port;
  if (public_ip.empty() || !rtc::Address::parse_ip(std::string(public_ip), pub) || pub.v6) return std::nullopt;
  return pub;
}

// Every IPv4 address of the machine's interfaces, loopback last.
std::vector<rtc::Address> interface_candidates(uint16_t port) {
  std::vector<rtc::Address> out, loopback;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // An interface may come without an address, so the null test has to precede reading the
      // family.
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
      rtc::Address a;
      std::memcpy(a.ip.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      a.port = port;
      auto& dst = (i->ifa_flags & IFF_LOOPBACK) ? loopback : out;
      if (std::find(dst.begin(), dst.end(), a) == dst.end()) dst.push_back(a);
    }
    freeifaddrs(list);
  }
  out.insert(out.end(), loopback.begin(), loopback.end());
  return out;
}
}  // namespace

std::vector<rtc::Address> host_candidates(uint16_t port, std::string_view public_ip) {
  HostCandidates c(port, interface_candidates(port));
  c.set_public(public_candidate(port, public_ip));
  return c.list();
}

Result<std::unique_ptr<MediaPort>> MediaPort::open(const MediaPortOptions& opt) {
  auto mux = rtc::UdpMux::open(opt.bind_ip, opt.port);
  if (!mux) return std::unexpected(mux.error());
  auto p = std::make_unique<MediaPort>();
  p->mux_ = *mux;
  // The port is asked of the mux because with opt.port 0 the system picks one, and 0 could not be
  // announced.
  p->candidates_ = HostCandidates(p->mux_->port(), interface_candidates(p->mux_->port()));
  p->ice_servers_ = rtc::ice_servers_from_env();
  return p;
}

void MediaPort::add_public_ip(std::string_view public_ip) {
  candidates_.set_public(public_candidate(mux_->port(), public_ip));
}

std::function<void(std::optional<rtc::Address>)> MediaPort::address_watcher() const {
  // Captures the candidates rather than this: the copy shares its state with the port's list, so
  // it outlives the port.
  return [c = candidates_](std::optional<rtc::Address> a) mutable {
    if (!c.set_public(a)) return;
    auto now = c.public_address();
    log::info("Voice media port announces a new public address",
              {{"address", boost::json::string(now ? now->ip_string() : "")},
               {"candidates", int64_t(c.size())}});
  };
}

MediaPort::~MediaPort() { stop(); }

void MediaPort::stop() {
  if (mux_) mux_->stop();
}

}  // namespace qirova::voice
