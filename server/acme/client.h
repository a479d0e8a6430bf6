#pragma once
// One ACME exchange with an authority (RFC 8555): directory, nonces, account with the
// terms accepted and no contact, order for one DNS name, one validation per
// authorization (HTTP-01 or TLS-ALPN-01), finalize with a CSR, download of the chain.
// Blocking; runs on the certificate manager's own thread. No key and no JWS body is logged.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "acme/challenges.h"
#include "acme/keys.h"
#include "acme/messages.h"
#include "config/tls.h"

namespace qirova::acme {

inline constexpr std::string_view kHttp01 = "http-01";
inline constexpr std::string_view kTlsAlpn01 = "tls-alpn-01";

struct ClientOptions {
  std::string directory_url;
  std::string extra_roots_pem;  // trusted beside the system roots
  std::chrono::milliseconds request_timeout{30000};
  std::chrono::milliseconds poll_interval{1000};  // unless the authority says Retry-After
  std::chrono::milliseconds poll_timeout{120000};
  const std::atomic<bool>* cancel = nullptr;
};

// Error codes of obtain(): "challenge" (the validation failed), "cancelled", "acme"
// (the authority refused; message has its detail) and "network".
struct Outcome {
  std::string challenge_type;  // the type tried (empty when none was reached)
  std::optional<long> retry_after;  // seconds, from the last refusal
};

class Client {
 public:
  Client(ClientOptions opts, EcKey account, std::shared_ptr<ChallengeStore> store);

  // Orders a certificate for `domain`, answering with `preferred` when offered.
  Result<config::CertPair> obtain(const std::string& domain, std::string_view preferred, Outcome& outcome);

 private:
  struct Reply {
    int status = 0;
    std::string body, content_type, location, nonce, retry_after;
  };
  Result<Reply> send(const std::string& method, const std::string& url, std::optional<std::string> body,
                     std::string_view accept = {});
  Status ensure_directory();
  Result<std::string> nonce();
  // Signed POST (payload nullopt: POST-as-GET). badNonce answers are retried.
  Result<Reply> post(const std::string& url, std::optional<std::string> payload, bool with_jwk = false,
                     std::string_view accept = {});
  Status ensure_account();
  Status authorize(const std::string& url, const std::string& domain, std::string_view preferred, Outcome& out);
  Result<Authorization> poll_authorization(const std::string& url, bool once = false);
  Result<Order> poll_order(const std::string& url, std::string_view until, Outcome& out);
  Error refusal(const Reply& r, std::string_view what, Outcome* out) const;
  bool sleep_for(std::chrono::milliseconds d) const;

  ClientOptions opts_;
  EcKey account_;
  std::shared_ptr<ChallengeStore> store_;
  std::optional<Directory> dir_;
  std::string kid_;
  std::string nonce_;
};

}  // namespace qirova::acme
