#pragma once
// Keys and certificates the ACME exchange needs (OpenSSL underneath): the account key
// with its JWK and thumbprint, ES256 JWS signing, certificate keys, the CSR and the
// TLS-ALPN-01 validation certificate.
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/tls.h"

namespace qirova::acme {

// An EC P-256 private key.
class EcKey {
 public:
  static Result<EcKey> generate();
  static Result<EcKey> from_pem(std::string_view pem);
  std::string pem() const;  // SEC 1 "EC PRIVATE KEY"
  // {"crv":"P-256","kty":"EC","x":"...","y":"..."}: members in the order the thumbprint needs.
  std::string jwk() const;
  std::string thumbprint() const;  // base64url SHA-256 of jwk()
  // ES256: the raw 64-byte r || s signature of SHA-256(data).
  Result<std::string> sign(std::string_view data) const;

  struct Impl;
  std::shared_ptr<Impl> impl;
};

// A flattened JWS (RFC 7515) with the given protected header text and payload
// ("" for POST-as-GET).
Result<std::string> make_jws(const EcKey& key, std::string_view protected_json, std::string_view payload);

// token "." thumbprint: what HTTP-01 serves and TLS-ALPN-01 hashes.
std::string key_authorization(std::string_view token, const EcKey& account);

// DER of a certificate request for one DNS name, signed with `key`.
Result<std::string> make_csr(const EcKey& key, std::string_view domain);

// A self-signed certificate for `domain` carrying the critical acmeIdentifier
// extension with SHA-256(key_authorization), and its fresh key.
Result<config::CertPair> make_alpn_challenge_cert(std::string_view domain, std::string_view key_authorization);

}  // namespace qirova::acme
