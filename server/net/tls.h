#pragma once
// TLS settings of a listener, Beast-free on this side. The certificate can be replaced
// while serving: handshakes that start afterwards use the new one.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qirova::net {

struct TlsOptions {
  // ALPN protocols offered, in the server's order of preference.
  std::vector<std::string> alpn{"http/1.1"};
  // A peer that has not finished its handshake by then is closed.
  std::chrono::milliseconds handshake_timeout{10000};
};

class TlsContext {
 public:
  // chain_pem: the leaf certificate, then intermediates; key_pem: its key (SEC 1,
  // PKCS#1 or PKCS#8 PEM). TLS 1.2 at least, ECDHE with AEAD ciphers only.
  static Result<std::shared_ptr<TlsContext>> create(std::string_view chain_pem, std::string_view key_pem,
                                                    TlsOptions opts = {});
  Status replace(std::string_view chain_pem, std::string_view key_pem);
  const TlsOptions& options() const;

  struct Impl;
  std::shared_ptr<Impl> impl;
};

}  // namespace qirova::net
