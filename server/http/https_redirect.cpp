/*
 * Answers a plain-HTTP request with a 301 to the same path and query on the HTTPS port. The
 * handler runs valid_host_header first, because httpsRedirectTarget copies the host name into the
 * Location without looking at its characters. The configured HTTPS address lends only its port;
 * the name comes from the request's Host header.
 */
#include "http/https_redirect.h"

#include <arpa/inet.h>

namespace qirova::http {
namespace {

// Go's SplitHostPort, as far as a Host header needs: "name:port", "[v6]:port".
bool split_host_port(std::string_view hp, std::string_view& host, std::string_view& port) {
  if (hp.starts_with('[')) {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
    return true;
  }
  auto colon = hp.rfind(':');
  // A second colon without brackets is refused, since name and port could not be told apart. The
  // outputs are written only on success, so callers can fall back to the whole text.
  if (colon == std::string_view::npos || hp.find(':') != colon) return false;
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  return true;
}

bool valid_port(std::string_view p) {
  // Five digits at most keeps the sum below 100000, so it can't overflow before the range check.
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

bool valid_name(std::string_view n) {
  if (n.empty() || n.size() > 253) return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_'))
      return false;
  return true;
}

bool valid_v6(std::string_view a) {
  if (a.empty() || a.size() >= INET6_ADDRSTRLEN) return false;
  std::string z(a);
  unsigned char buf[16];
  return inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

}  // namespace

bool valid_host_header(std::string_view host) {
  if (host.empty()) return false;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    // After the bracket comes either nothing or a colon with a valid port: "[::1]" and "[::1]:80"
    // pass, "[::1]x" and "[::1]:" don't.
    if (!rest.empty() && !(rest[0] == ':' && valid_port(rest.substr(1)))) return false;
    return valid_v6(host.substr(1, close - 1));
  }
  auto colon = host.find(':');
  if (colon == std::string_view::npos) return valid_name(host);
  if (host.find(':', colon + 1) != std::string_view::npos) return false;
  return valid_name(host.substr(0, colon)) && valid_port(host.substr(colon + 1));
}

std::string httpsRedirectTarget(std::string_view host, std::string_view https_addr, std::string_view uri) {
  std::string_view name, port, ignored;
  if (!split_host_port(host, name, ignored)) {
    name = host;
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') name = host.substr(1, host.size() - 2);
  }
  // A bare "8443" has no colon, so the split fails and the whole text is the port.
  if (!split_host_port(https_addr, ignored, port)) port = https_addr;
  std::string out = "https://";
  // The split removed the brackets of an IPv6 name; its own colons show that they have to go back.
  if (name.find(':') != std::string_view::npos) out += "[" + std::string(name) + "]:" + std::string(port);
  else out += std::string(name) + ":" + std::string(port);
  out += uri;
  return out;
}

HandlerFn newHTTPSRedirectHandler(std::string https_addr) {
  return [https_addr = std::move(https_addr)](Ctx& ctx) {
    if (!valid_host_header(ctx.req.host)) {
      ctx.text(400, "text/plain; charset=utf-8", "Bad Request");
      return;
    }
    // The request URI exactly as it came: escaped path and query.
    std::string uri = ctx.req.target;
    if (!uri.starts_with('/')) {  // absolute form: its path and query
      uri = ctx.req.raw_path.empty() ? "/" : ctx.req.raw_path;
      // Looks for the "?" in the target, so that an empty query keeps its question mark.
      if (ctx.req.target.find('?') != std::string::npos) uri += "?" + ctx.req.raw_query;
    }
    ctx.redirect(301, httpsRedirectTarget(ctx.req.host, https_addr, uri));
  };
}

}  // namespace qirova::http
