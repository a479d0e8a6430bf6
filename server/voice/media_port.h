#pragma once
// The one UDP port that every voice connection of every room shares, and the host candidates
// the server announces for it.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <functional>
#include <optional>

#include "common/result.h"
#include "rtc/engine.h"
#include "rtc/udp_mux.h"
#include "voice/candidates.h"

namespace qirova::voice {

constexpr uint16_t kDefaultMediaPort = 7478;

struct MediaPortOptions {
  uint16_t port = kDefaultMediaPort;
  std::string bind_ip = "0.0.0.0";
};

// VOICE_UDP_PORT (default 7478); an unparsable or zero value is an error.
Result<uint16_t> media_port_from_env();

// Every IPv4 address of the machine's interfaces (loopback last), then `public_ip` when it is
// an address not already listed; each with `port`.
std::vector<rtc::Address> host_candidates(uint16_t port, std::string_view public_ip);

class MediaPort {
 public:
  static Result<std::unique_ptr<MediaPort>> open(const MediaPortOptions& opt);
  ~MediaPort();
  const std::shared_ptr<rtc::UdpMux>& mux() const { return mux_; }
  // Live: rooms keep a copy, which follows later changes of the public address.
  const HostCandidates& candidates() const { return candidates_; }
  const std::vector<rtc::IceServer>& ice_servers() const { return ice_servers_; }
  // Announces `public_ip` (the turn_public_ip setting) after the interfaces' addresses, as
  // host_candidates does, in place of the one announced before; the port opens before the
  // setting can be read. A text that is no IPv4 address announces none.
  void add_public_ip(std::string_view public_ip);
  // For the watch of the configured address (turn_public_ip, else turn_hostname's address):
  // announces each address it is given and logs a change. Safe to keep after the port is gone.
  std::function<void(std::optional<rtc::Address>)> address_watcher() const;
  void stop();

 private:
  std::shared_ptr<rtc::UdpMux> mux_;
  HostCandidates candidates_;
  std::vector<rtc::IceServer> ice_servers_;
};

}  // namespace qirova::voice
