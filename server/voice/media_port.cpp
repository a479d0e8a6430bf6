#include "voice/media_port.h"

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
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || port == 0 || port > 65535)
    return fail("VALIDATION_ERROR", "VOICE_UDP_PORT must be a port number (1-65535)");
  return uint16_t(port);
}

namespace {
// Appends `public_ip` with `port` to `candidates` when it is an IPv4 address not listed yet.
void add_public_candidate(std::vector<rtc::Address>& candidates, uint16_t port, std::string_view public_ip) {
  rtc::Address pub;
  pub.port = port;
  if (!public_ip.empty() && rtc::Address::parse_ip(std::string(public_ip), pub) && !pub.v6 &&
      std::find(candidates.begin(), candidates.end(), pub) == candidates.end())
    candidates.push_back(pub);
}
}  // namespace

std::vector<rtc::Address> host_candidates(uint16_t port, std::string_view public_ip) {
  std::vector<rtc::Address> out, loopback;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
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
  add_public_candidate(out, port, public_ip);
  return out;
}

Result<std::unique_ptr<MediaPort>> MediaPort::open(const MediaPortOptions& opt) {
  auto mux = rtc::UdpMux::open(opt.bind_ip, opt.port);
  if (!mux) return std::unexpected(mux.error());
  auto p = std::make_unique<MediaPort>();
  p->mux_ = *mux;
  p->candidates_ = host_candidates(p->mux_->port(), {});
  p->ice_servers_ = rtc::ice_servers_from_env();
  return p;
}

void MediaPort::add_public_ip(std::string_view public_ip) { add_public_candidate(candidates_, mux_->port(), public_ip); }

MediaPort::~MediaPort() { stop(); }

void MediaPort::stop() {
  if (mux_) mux_->stop();
}

}  // namespace qirova::voice
