#pragma once
// The answers to pending validations, shared between the order loop (which sets them)
// and the listeners (which serve them): HTTP-01 tokens on the plain port and the
// TLS-ALPN-01 certificate on the TLS port. Also the one-host rule and the plain-port handler.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/tls.h"
#include "http/context.h"

namespace qirova::acme {

class ChallengeStore {
 public:
  void set_http(std::string token, std::string key_authorization);
  void clear_http(const std::string& token);
  std::optional<std::string> http(const std::string& token) const;

  void set_tls(std::shared_ptr<const config::CertPair> cert);
  void clear_tls();
  std::shared_ptr<const config::CertPair> tls() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> tokens_;
  std::shared_ptr<const config::CertPair> tls_;
};

// Whether a requested name is the one domain: case-insensitive, one trailing dot ignored.
bool host_matches(std::string_view name, std::string_view domain);

// The plain port of the automatic mode: /.well-known/acme-challenge/<token> answers the
// pending key authorization (text/plain; unknown: 404; another host: 403); every other
// GET/HEAD is a 302 to HTTPS on the same host (a port in Host becomes 443), other
// methods get 400 "Use HTTPS". A malformed Host gets 400.
http::HandlerFn NewChallengeHandler(std::shared_ptr<const ChallengeStore> store, std::string domain);

}  // namespace qirova::acme
