#pragma once
// Where the server's own addresses come from: the administrator's public-address detection over
// STUN, and the configured public IP / host name recorded so outbound fetches avoid them.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "turn/server.h"

namespace qirova::turn {

// One Binding request to `stun_server` ("host" or "host:port", default port 19302); the mapped
// address as text, recorded under "stun-detect". Gives up after about 5 seconds.
Result<std::string> DetectPublicIP(std::string_view stun_server);

// Records the configured public IP (or the first IPv4 address of the host name) under
// "turn-configured" and hands it to the watch below; calls are serialised, and each may wait
// for a name look-up (so never on an I/O thread). `settings` returns (public IP, host name).
void RegisterConfiguredSelfAddrs(const std::function<std::pair<std::string, std::string>()>& settings);
void RegisterConfiguredSelfAddrsWith(const std::string& public_ip, const std::string& hostname,
                                     const LookupHost& lookup, std::chrono::milliseconds deadline);

// The media port announces the configured address as a candidate: `watch` is given the latest
// registration's address at once and every later one's (nullopt: neither setting names an IPv4
// address). A host name that cannot be resolved leaves the address as it was. One watch at a
// time (nullptr ends it); it runs on the registering thread and must not block.
using AddressWatch = std::function<void(std::optional<rtc::Address>)>;
void WatchConfiguredAddress(AddressWatch watch);

// The relay's periodic look-up found `hostname` at a new, settled address: when the latest
// registration took its address from that host name, it moves there (and the watch hears it).
void ConfiguredHostMoved(const std::string& hostname, const rtc::Address& ip);

}  // namespace qirova::turn
