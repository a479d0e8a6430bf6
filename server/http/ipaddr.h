#pragma once
// Client addresses in one written form, so that keys, bans and log lines agree on
// what one address is.
#include <optional>
#include <string>
#include <string_view>

namespace qirova::http {

// The canonical text of an address: IPv4 dotted, IPv6 compressed lower-case, an
// IPv4-mapped IPv6 address as its IPv4 address. Accepts "ip:port", "[v6]:port" and
// "[v6]" too (the port is dropped). nullopt when it is no address.
std::optional<std::string> canonical_ip(std::string_view text);
// The same for a bare address only (no port, brackets or spaces): what ban lists
// store, so that "1.2.3.4:80" stays text rather than banning 1.2.3.4.
std::optional<std::string> canonical_address(std::string_view text);

// The key a per-address limit counts under: the /64 of an IPv6 address (one
// subscriber's usual allocation, "2001:db8:1:2::/64"), anything else unchanged.
std::string rate_limit_key(std::string_view client_ip);

}  // namespace qirova::http
