#pragma once
// The host candidates every voice connection announces for the shared media port: the
// interfaces' IPv4 addresses (loopback last), then the configured public address. That one
// follows the settings while the server runs; a connection made after a change announces the
// new list. Copies share one list; reading and changing it are safe from any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rtc/address.h"

namespace qirova::voice {

class HostCandidates {
 public:
  // None, and nothing can be added: connections announce the media port's bound address.
  HostCandidates() = default;
  // The media port's `port` and the interfaces' addresses (with that port).
  HostCandidates(uint16_t port, std::vector<rtc::Address> interfaces);

  // The interfaces' addresses, then the public one when it is not among them.
  std::vector<rtc::Address> list() const;
  size_t size() const { return list().size(); }
  // Replaces the public address (its port becomes the media port's); nullopt, or an IPv6
  // address (the media side is IPv4), removes it. Answers whether it changed.
  bool set_public(std::optional<rtc::Address> ip);
  std::optional<rtc::Address> public_address() const;

 private:
  struct State {
    mutable std::mutex mu;
    uint16_t port = 0;
    std::vector<rtc::Address> interfaces;
    std::optional<rtc::Address> pub;  // with the media port's port
  };
  std::shared_ptr<State> s_;
};

}  // namespace qirova::voice
