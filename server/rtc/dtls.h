#pragma once
// DTLS 1.2 over OpenSSL memory BIOs, with the use_srtp extension and a check of the peer's
// certificate against the fingerprint its session description announced.
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "rtc/bytes.h"

namespace rtc {

using qirova::Result;
using qirova::fail;

// One ECDSA P-256 self-signed certificate, made once per process and kept in memory.
class Certificate {
 public:
  ~Certificate();
  static Result<std::shared_ptr<Certificate>> generate();
  // The process-wide certificate (made on first use).
  static std::shared_ptr<Certificate> process();
  EVP_PKEY* key() const { return key_; }
  X509* x509() const { return x509_; }
  // "AB:CD:..." (upper-case sha-256), as written after "a=fingerprint:sha-256 ".
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* x509_ = nullptr;
  std::string fingerprint_;
};

std::string sha256_fingerprint(X509* cert);

enum class SrtpProfile { None, AeadAes128Gcm, Aes128CmSha1_80 };
const char* srtp_profile_name(SrtpProfile p);

// Keys exported from the handshake (RFC 5764): key||salt for each direction.
struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::None;
  std::vector<uint8_t> local;   // protects what we send
  std::vector<uint8_t> remote;  // unprotects what we receive
};

enum class DtlsRole { Client, Server };
enum class DtlsState { New, Connecting, Connected, Failed, Closed };
const char* dtls_state_name(DtlsState s);

class DtlsSession {
 public:
  using SendFn = std::function<void(Bytes datagram)>;
  // `remote_fingerprint`: the peer's sha-256 fingerprint ("AB:CD:..."), compared ignoring case.
  DtlsSession(std::shared_ptr<Certificate> cert, DtlsRole role, std::string remote_fingerprint, SendFn send);
  ~DtlsSession();
  DtlsSession(const DtlsSession&) = delete;
  DtlsSession& operator=(const DtlsSession&) = delete;

  // Client: sends the first flight. Server: only arms the handshake.
  void start();
  // One received DTLS datagram.
  void receive(Bytes datagram);
  // Retransmits a lost flight when its timer has run out; call it often (every few tens of ms).
  void tick();
  // Sends close_notify (once) and moves to Closed.
  void close();

  DtlsState state() const { return state_; }
  DtlsRole role() const { return role_; }
  const SrtpKeys& keys() const { return keys_; }
  const std::string& failure() const { return failure_; }
  // True once the peer's close_notify arrived.
  bool peer_closed() const { return peer_closed_; }

 private:
  void drive();
  void flush();
  void fail(std::string why);
  bool export_keys();

  std::shared_ptr<Certificate> cert_;
  DtlsRole role_;
  std::string remote_fp_;
  SendFn send_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  DtlsState state_ = DtlsState::New;
  SrtpKeys keys_;
  std::string failure_;
  bool peer_closed_ = false;
};

}  // namespace rtc
