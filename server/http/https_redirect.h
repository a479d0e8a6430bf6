#pragma once
// The plain-HTTP port of a TLS deployment: every request is sent to HTTPS.
#include <optional>
#include <string>
#include <string_view>

#include "http/context.h"

namespace qirova::http {

// "https://" + host name (bracketed when IPv6) + ":" + the HTTPS port + request URI.
// https_addr is ":8443", "host:8443" or a bare port.
std::string httpsRedirectTarget(std::string_view host, std::string_view https_addr, std::string_view uri);

// Whether a Host header is a host name, an IPv4 address or a bracketed IPv6 address,
// each with an optional port. Anything else must not reach a Location header.
bool valid_host_header(std::string_view host);

// 301 to httpsRedirectTarget for every method and path, with a short HTML body for
// GET and HEAD; a missing or malformed Host gets 400 and no Location.
HandlerFn newHTTPSRedirectHandler(std::string https_addr);

}  // namespace qirova::http
