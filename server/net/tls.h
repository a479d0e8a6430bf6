#pragma once
// TLS settings of a listener, Beast-free on this side. The certificate can be replaced
// while serving: handshakes that start afterwards use the new one.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qirova::net {

// A certificate with its key, parsed once, to be handed to handshakes.
class ServerCert {
 public:
  static Result<std::shared_ptr<const ServerCert>> load(std::string_view chain_pem, std::string_view key_pem);
  struct Impl;
  std::shared_ptr<Impl> impl;
};

// What a ClientHello asks for: the server name (empty: none) and the offered ALPN list.
struct ClientHello {
  std::string server_name;
  std::vector<std::string> alpn;
};

// The answer to a ClientHello: no certificate refuses the handshake with an alert.
// `challenge`: the certificate answers an "acme-tls/1" validation; only that protocol
// is selected and the connection closes once the handshake is done.
struct HelloChoice {
  std::shared_ptr<const ServerCert> cert;
  bool challenge = false;
};

struct TlsOptions {
  // ALPN protocols offered, in the server's order of preference.
  std::vector<std::string> alpn{"http/1.1"};
  // A peer that has not finished its handshake by then is closed.
  std::chrono::milliseconds handshake_timeout{10000};
  // Set: every handshake's certificate is chosen here (no fixed one). Runs on an I/O
  // thread: it must not block.
  std::function<HelloChoice(const ClientHello&)> on_hello;
};

// Reads the server_name and ALPN extension bodies of a ClientHello (as the TLS
// library hands them over, either may be empty). False when either is malformed.
bool parse_hello_extensions(std::string_view sni_ext, std::string_view alpn_ext, ClientHello& out);

// The protocol name a TLS-ALPN-01 validation asks for.
inline constexpr std::string_view kAcmeTlsAlpn = "acme-tls/1";

class TlsContext {
 public:
  // chain_pem: the leaf certificate, then intermediates; key_pem: its key (SEC 1,
  // PKCS#1 or PKCS#8 PEM). TLS 1.2 at least, ECDHE with AEAD ciphers only.
  static Result<std::shared_ptr<TlsContext>> create(std::string_view chain_pem, std::string_view key_pem,
                                                    TlsOptions opts = {});
  // Without a fixed certificate: opts.on_hello chooses one per handshake.
  static Result<std::shared_ptr<TlsContext>> create_selecting(TlsOptions opts);
  Status replace(std::string_view chain_pem, std::string_view key_pem);
  const TlsOptions& options() const;

  struct Impl;
  std::shared_ptr<Impl> impl;
};

}  // namespace qirova::net
