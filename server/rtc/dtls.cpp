/*
 * Runs DTLS handshakes over in-memory buffers and turns a finished one into SRTP keys, doing no
 * socket I/O of its own. A session borrows a cached context built from a certificate, takes
 * datagrams in through receive, and hands outgoing ones to its send callback from flush. drive is
 * the common path: it advances the handshake, exports the keys, drains reads and flushes, while
 * the state moves from New through Connecting to Connected, Failed or Closed. The owner has to
 * keep calling tick while connecting, since no timer runs here.
 */
#include "rtc/dtls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace rtc {
namespace {

constexpr size_t kMtu = 1200;
const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";

int ex_index() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Sizes are compared first because std::equal gets no end for b and would read past a shorter one.
bool same_fingerprint(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::toupper(x) == std::toupper(y); });
}

// The peer's self-signed certificate is trusted only through the fingerprint.
int verify_peer(int /*preverify_ok*/, X509_STORE_CTX* store) {
  // Only the leaf at depth 0 is judged; errors on certificates above it are passed over, because
  // no issuer is relied on. The return value replaces OpenSSL's own verdict, and 0 aborts the
  // handshake.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // The session constructor stored this pointer under ex_index; if it or the certificate is null,
  // the peer is rejected.
  auto* expected = static_cast<const std::string*>(SSL_get_ex_data(ssl, ex_index()));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  return expected && cert && same_fingerprint(sha256_fingerprint(cert), *expected) ? 1 : 0;
}

SSL_CTX* make_ctx(const Certificate& cert) {
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx, cert.x509());
  SSL_CTX_use_PrivateKey(ctx, cert.key());
  // A DTLS server asks for a client certificate only with SSL_VERIFY_PEER, and the second flag
  // makes an absent one fatal. Without both, a client could finish the handshake without
  // verify_peer ever running.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_peer);
  SSL_CTX_set_verify_depth(ctx, 1);
  SSL_CTX_set_read_ahead(ctx, 1);
  // SSL_OP_NO_QUERY_MTU makes OpenSSL keep the MTU each session sets, as a memory BIO has no path
  // MTU to report.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  // SSL_CTX_set_tlsext_use_srtp returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, kSrtpProfiles) != 0) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                               "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                               "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA");
  return ctx;
}

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// One context per certificate; the process uses one certificate, tests may make more.
// The context of a certificate that is gone is freed (a session holds its own reference),
// and so are the rest when the process ends.
SSL_CTX* ctx_for(const std::shared_ptr<Certificate>& cert) {
  static std::mutex mu;
  static std::vector<std::pair<std::weak_ptr<Certificate>, std::unique_ptr<SSL_CTX, CtxFree>>> ctxs;
  std::lock_guard lock(mu);
  // The raw pointer returned below outlives the lock because the caller's shared_ptr keeps its
  // entry from expiring; SSL_new then takes a reference of its own.
  std::erase_if(ctxs, [](const auto& e) { return e.first.expired(); });
  for (auto& [c, ctx] : ctxs)
    if (c.lock() == cert) return ctx.get();
  SSL_CTX* ctx = make_ctx(*cert);
  // A failed context is not cached, so the next session tries to build it again.
  if (ctx) ctxs.emplace_back(cert, ctx);
  return ctx;
}

}  // namespace

// Writes two upper-case hex digits per digest byte with colons between: 32 bytes give 32 * 2 + 31
// = 95 characters. A failed digest gives an empty string.
std::string sha256_fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!X509_digest(cert, EVP_sha256(), md, &n)) return {};
  static const char* hexd = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 3);
  for (unsigned i = 0; i < n; ++i) {
    if (i) out.push_back(':');
    out.push_back(hexd[md[i] >> 4]);
    out.push_back(hexd[md[i] & 15]);
  }
  return out;
}

// Both calls accept null, so a certificate abandoned halfway through generate is released here
// too.
Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

Result<std::shared_ptr<Certificate>> Certificate::generate() {
  auto c = std::shared_ptr<Certificate>(new Certificate());
  c->key_ = EVP_EC_gen("P-256");
  if (!c->key_) return fail("DTLS key generation failed");
  c->x509_ = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(c->x509_, 2);
  uint8_t serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the random serial within 63 bits.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c->x509_));
  BN_free(bn);
  // Validity starts a day in the past, so a peer whose clock runs behind still finds the
  // certificate valid.
  X509_gmtime_adj(X509_getm_notBefore(c->x509_), -86400);
  X509_gmtime_adj(X509_getm_notAfter(c->x509_), 30L * 86400);
  X509_NAME* name = X509_get_subject_name(c->x509_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("qirova-media"), -1, -1, 0);
  X509_set_issuer_name(c->x509_, name);
  X509_set_pubkey(c->x509_, c->key_);
  if (!X509_sign(c->x509_, c->key_, EVP_sha256())) return fail("DTLS certificate signing failed");
  // The digest covers the signature as well, so it can only be taken after X509_sign.
  c->fingerprint_ = sha256_fingerprint(c->x509_);
  return c;
}

std::shared_ptr<Certificate> Certificate::process() {
  // The initialiser runs once even with concurrent first callers. If generation fails, null is
  // kept for the life of the process, and a session given null goes to Failed in its constructor.
  static std::shared_ptr<Certificate> cert = [] {
    auto r = generate();
    return r ? *r : nullptr;
  }();
  return cert;
}

const char* srtp_profile_name(SrtpProfile p) {
  switch (p) {
    case SrtpProfile::AeadAes128Gcm: return "SRTP_AEAD_AES_128_GCM";
    case SrtpProfile::Aes128CmSha1_80: return "SRTP_AES128_CM_SHA1_80";
    default: return "";
  }
}

const char* dtls_state_name(DtlsState s) {
  switch (s) {
    case DtlsState::New: return "new";
    case DtlsState::Connecting: return "connecting";
    case DtlsState::Connected: return "connected";
    case DtlsState::Failed: return "failed";
    case DtlsState::Closed: return "closed";
  }
  return "";
}

DtlsSession::DtlsSession(std::shared_ptr<Certificate> cert, DtlsRole role, std::string remote_fingerprint, SendFn send)
    : cert_(std::move(cert)), role_(role), remote_fp_(std::move(remote_fingerprint)), send_(std::move(send)) {
  SSL_CTX* ctx = cert_ ? ctx_for(cert_) : nullptr;
  if (!ctx) { fail("no DTLS context"); return; }
  ssl_ = SSL_new(ctx);
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  // With -1 an empty buffer reads as "try again later"; an end-of-file result would make OpenSSL
  // treat a pause between datagrams as a closed connection.
  BIO_set_mem_eof_return(rbio_, -1);
  BIO_set_mem_eof_return(wbio_, -1);
  // Ownership of both BIOs passes to ssl_; rbio_ and wbio_ stay usable as plain pointers until
  // SSL_free.
  SSL_set_bio(ssl_, rbio_, wbio_);
  // verify_peer reads the fingerprint through this address, so remote_fp_ must stay in place as
  // long as ssl_ lives.
  SSL_set_ex_data(ssl_, ex_index(), &remote_fp_);
  SSL_set_mtu(ssl_, kMtu);
  DTLS_set_link_mtu(ssl_, kMtu);
  if (role_ == DtlsRole::Client) SSL_set_connect_state(ssl_); else SSL_set_accept_state(ssl_);
}

DtlsSession::~DtlsSession() {
  if (ssl_) SSL_free(ssl_);  // frees both BIOs
}

void DtlsSession::fail(std::string why) {
  // The first failure wins: later ones neither replace its text nor reopen a closed session.
  if (state_ == DtlsState::Failed || state_ == DtlsState::Closed) return;
  failure_ = std::move(why);
  state_ = DtlsState::Failed;
}

void DtlsSession::start() {
  if (state_ != DtlsState::New || !ssl_) return;
  state_ = DtlsState::Connecting;
  if (role_ == DtlsRole::Client) drive();
}

void DtlsSession::receive(Bytes d) {
  if (!ssl_ || state_ == DtlsState::Failed || state_ == DtlsState::Closed) return;
  // A server may hear the client's first datagram before start was called; the handshake then
  // begins here.
  if (state_ == DtlsState::New) state_ = DtlsState::Connecting;
  // A memory BIO keeps no datagram boundaries, so drive runs at once, before another datagram can
  // be appended.
  BIO_write(rbio_, d.data(), int(d.size()));
  drive();
}

void DtlsSession::drive() {
  // SSL_get_error also looks at the thread's error queue, so an entry left by some other call
  // could turn a harmless wait into a failure.
  ERR_clear_error();
  if (state_ == DtlsState::Connecting) {
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      // Keys are exported before the state becomes Connected, so whoever sees Connected finds them
      // filled in.
      if (!export_keys()) {
        flush();
        return;
      }
      state_ = DtlsState::Connected;
    } else {
      int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        unsigned long code = ERR_peek_last_error();
        char buf[256] = "handshake failed";
        if (code) ERR_error_string_n(code, buf, sizeof buf);
        flush();  // the alert, if any
        fail(buf);
        return;
      }
    }
  }
  if (state_ == DtlsState::Connected) {
    // Application data is not used (no data channels); reading still notices close_notify.
    uint8_t sink[2048];
    while (true) {
      int r = SSL_read(ssl_, sink, sizeof sink);
      if (r > 0) continue;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN || (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN)) {
        peer_closed_ = true;
        state_ = DtlsState::Closed;
      } else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        fail("DTLS read failed");
      }
      break;
    }
  }
  flush();
}

// Sends what OpenSSL wrote, packing whole records into datagrams of at most the MTU.
void DtlsSession::flush() {
  uint8_t buf[16384];
  while (BIO_ctrl_pending(wbio_) > 0) {
    int n = BIO_read(wbio_, buf, sizeof buf);
    if (n <= 0) break;
    size_t off = 0, start = 0;
    while (off < size_t(n)) {
      // Every DTLS record has a 13-byte header with its length in the last two bytes. A tail too
      // short to be a whole record is not split but goes out with what precedes it.
      if (size_t(n) - off < 13) { off = n; break; }
      size_t rec = 13 + load16(buf + off + 11);
      if (off + rec > size_t(n)) { off = n; break; }
      // Records of 700, 400 and 300 bytes leave as 1100 and 300, since all three would make 1400.
      // A single record above the limit is still sent alone, because off equals start there.
      if (off > start && off + rec - start > kMtu) {
        send_(Bytes(buf + start, off - start));
        start = off;
      }
      off += rec;
    }
    if (off > start) send_(Bytes(buf + start, off - start));
  }
}

void DtlsSession::tick() {
  if (!ssl_ || state_ != DtlsState::Connecting) return;
  timeval tv{};
  // A zero return means no timer is running; a zero time left means it has run out and the last
  // flight is due again.
  if (DTLSv1_get_timeout(ssl_, &tv) && tv.tv_sec == 0 && tv.tv_usec == 0) {
    if (DTLSv1_handle_timeout(ssl_) < 0) fail("DTLS retransmission failed");
    flush();
  }
}

void DtlsSession::close() {
  if (!ssl_ || state_ == DtlsState::Closed) return;
  if (state_ == DtlsState::Connected) {
    SSL_shutdown(ssl_);
    flush();
  }
  state_ = DtlsState::Closed;
}

bool DtlsSession::export_keys() {
  SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_);
  if (!p) { fail("peer offered no common SRTP profile"); return false; }
  // The key is 16 bytes for both profiles; only the salt differs, 12 bytes for GCM and 14 for the
  // SHA1_80 profile.
  size_t key_len = 16, salt_len;
  if (p->id == SRTP_AEAD_AES_128_GCM) {
    keys_.profile = SrtpProfile::AeadAes128Gcm;
    salt_len = 12;
  } else if (p->id == SRTP_AES128_CM_SHA1_80) {
    keys_.profile = SrtpProfile::Aes128CmSha1_80;
    salt_len = 14;
  } else {
    fail("unexpected SRTP profile");
    return false;
  }
  // The peer certificate was checked in the callback; check again that there was one.
  X509* peer = SSL_get1_peer_certificate(ssl_);
  bool match = peer && same_fingerprint(sha256_fingerprint(peer), remote_fp_);
  X509_free(peer);
  if (!match) { fail("peer certificate does not match its fingerprint"); return false; }
  std::vector<uint8_t> m(2 * (key_len + salt_len));
  static const char kLabel[] = "EXTRACTOR-dtls_srtp";
  // The label goes in without its terminating zero, which would otherwise change the derived bytes
  // on this side only.
  if (SSL_export_keying_material(ssl_, m.data(), m.size(), kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1) {
    fail("SRTP key export failed");
    return false;
  }
  // Layout: client key, server key, client salt, server salt.
  auto part = [&](size_t key_off, size_t salt_off) {
    std::vector<uint8_t> v(m.begin() + key_off, m.begin() + key_off + key_len);
    v.insert(v.end(), m.begin() + salt_off, m.begin() + salt_off + salt_len);
    return v;
  };
  // For GCM the 56 bytes split into keys at 0 and 16 and salts at 32 and 44; with 14-byte salts
  // the server salt starts at 46.
  auto client = part(0, 2 * key_len);
  auto server = part(key_len, 2 * key_len + salt_len);
  // Both ends derive the same block, so the role decides which half protects what this side sends.
  keys_.local = role_ == DtlsRole::Client ? client : server;
  keys_.remote = role_ == DtlsRole::Client ? server : client;
  return true;
}

}  // namespace rtc
