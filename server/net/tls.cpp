/*
 * Builds the server-side OpenSSL contexts and supplies the callbacks that run inside each
 * handshake. Creating and replacing a context both go through one builder, which makes a complete
 * new context, so a bad certificate or key fails before anything in use is touched. With a chooser
 * set, the ClientHello callback picks the certificate and marks the connection if it answers a
 * challenge; the ALPN callback runs later in the same handshake and reads that mark. Both
 * callbacks receive a raw pointer to the context object, which must therefore outlive the
 * handshakes made from it.
 */
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/tls_context.h"

namespace qirova::net {
namespace {

namespace ssl = boost::asio::ssl;

// Reports the oldest queued error and drops the rest, since OpenSSL's queue is per thread and a
// leftover would be blamed on a later, unrelated failure. With an empty queue the text is just
// `what`.
std::string openssl_error(std::string_view what) {
  unsigned long e = ERR_get_error();
  std::string out(what);
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

// Marks a connection whose handshake answers a TLS-ALPN-01 validation.
int challenge_index() {
  // Allocated once for the process: the callback that sets the mark and the one that reads it must
  // use the same slot.
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// ALPN wire form is a length byte followed by the name, here 10 and then "acme-tls/1".
const std::string& acme_wire() {
  static const std::string w = std::string(1, char(kAcmeTlsAlpn.size())) + std::string(kAcmeTlsAlpn);
  return w;
}

int select_alpn(SSL* s, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void* arg) {
  const std::string* wire = &static_cast<const SslContext*>(arg)->alpn_wire;
  // A marked connection is matched against the challenge protocol alone, so the configured list
  // can't win there. No overlap ends the handshake with an alert.
  if (SSL_get_ex_data(s, challenge_index())) wire = &acme_wire();
  unsigned char* chosen = nullptr;
  // Server preference: the first of ours the client also offers.
  if (SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned>(wire->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The certificate of this handshake comes from the options' chooser.
int on_client_hello(SSL* s, int* alert, void* arg) {
  const auto* c = static_cast<const SslContext*>(arg);
  const unsigned char* p = nullptr;
  size_t n = 0;
  std::string_view sni, alpn;
  // The views point into OpenSSL's own buffer; the parser copies what it keeps into `hello`.
  if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_server_name, &p, &n) == 1) sni = {reinterpret_cast<const char*>(p), n};
  if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &n) == 1)
    alpn = {reinterpret_cast<const char*>(p), n};
  ClientHello hello;
  if (!parse_hello_extensions(sni, alpn, hello)) {
    *alert = SSL_AD_DECODE_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  HelloChoice choice = c->on_hello(hello);
  if (!choice.cert) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  const ServerCert::Impl& ci = *choice.cert->impl;
  // The final 1 overrides a certificate already set on this connection. OpenSSL takes its own
  // references, so `choice` may go away on return.
  if (SSL_use_cert_and_key(s, ci.leaf, ci.key, ci.chain, 1) != 1) {
    ERR_clear_error();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // Only null or not null matters to the reader of this slot; the literal is never written to or
  // freed.
  SSL_set_ex_data(s, challenge_index(), choice.challenge ? const_cast<char*>("challenge") : nullptr);
  return SSL_CLIENT_HELLO_SUCCESS;
}

Result<std::shared_ptr<SslContext>> build(std::string_view chain_pem, std::string_view key_pem, const TlsOptions& o) {
  auto c = std::make_shared<SslContext>();
  SSL_CTX* h = c->ctx.native_handle();
  SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION);
  // TLS 1.2: forward secrecy and AEAD only; every TLS 1.3 suite already is.
  if (SSL_CTX_set_cipher_list(h, "ECDHE+AESGCM:ECDHE+CHACHA20") != 1) return fail(openssl_error("cipher list"));
  SSL_CTX_set_options(h, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // Idle connections give their read and write buffers back.
  SSL_CTX_set_mode(h, SSL_MODE_RELEASE_BUFFERS);
  // With a chooser the PEM arguments are not read at all; without one, the chain, the key and
  // their match are checked here.
  if (o.on_hello) {
    c->on_hello = o.on_hello;
    SSL_CTX_set_client_hello_cb(h, on_client_hello, c.get());
  } else {
    boost::system::error_code ec;
    c->ctx.use_certificate_chain(boost::asio::buffer(chain_pem.data(), chain_pem.size()), ec);
    if (ec) return fail(openssl_error("certificate: " + ec.message()));
    c->ctx.use_private_key(boost::asio::buffer(key_pem.data(), key_pem.size()), ssl::context::pem, ec);
    if (ec) return fail(openssl_error("private key: " + ec.message()));
    if (SSL_CTX_check_private_key(h) != 1) return fail(openssl_error("private key does not match certificate"));
  }
  for (const auto& p : o.alpn) {
    // The validation protocol is only ever chosen for a challenge handshake.
    if (p.empty() || p.size() > 255 || p == kAcmeTlsAlpn) continue;
    // The size fits one byte because of the check above. {"h2", "http/1.1"} becomes 2, "h2", 8,
    // "http/1.1": 12 bytes in order of preference.
    c->alpn_wire += static_cast<char>(p.size());
    c->alpn_wire += p;
  }
  // A chooser needs the callback even with an empty list, because challenge handshakes use their
  // own.
  if (!c->alpn_wire.empty() || o.on_hello) SSL_CTX_set_alpn_select_cb(h, select_alpn, c.get());
  return c;
}

void free_chain(STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); }

}  // namespace

// Also cleans up after a load that stopped halfway, hence the null checks.
ServerCert::Impl::~Impl() {
  if (leaf) X509_free(leaf);
  if (key) EVP_PKEY_free(key);
  if (chain) free_chain(chain);
}

Result<std::shared_ptr<const ServerCert>> ServerCert::load(std::string_view chain_pem, std::string_view key_pem) {
  auto impl = std::make_shared<Impl>();
  // The BIO reads the caller's memory in place, without a copy.
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(chain_pem.data(), int(chain_pem.size())), BIO_free);
  impl->leaf = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  if (!impl->leaf) return fail(openssl_error("certificate"));
  // The stack owns the certificates pushed on it, and free_chain releases both.
  impl->chain = sk_X509_new_null();
  while (X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) sk_X509_push(impl->chain, x);
  ERR_clear_error();  // the end of the input reads as an error
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(key_pem.data(), int(key_pem.size())), BIO_free);
  impl->key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (!impl->key) return fail(openssl_error("private key"));
  if (X509_check_private_key(impl->leaf, impl->key) != 1) return fail(openssl_error("private key does not match certificate"));
  auto out = std::make_shared<ServerCert>();
  out->impl = std::move(impl);
  return std::shared_ptr<const ServerCert>(std::move(out));
}

// A false result can leave `out` partly filled, so it should then be discarded. An empty view
// counts as an absent extension.
bool parse_hello_extensions(std::string_view sni_ext, std::string_view alpn_ext, ClientHello& out) {
  auto u16 = [](std::string_view s, size_t at) {
    return size_t(static_cast<unsigned char>(s[at])) << 8 | static_cast<unsigned char>(s[at + 1]);
  };
  if (!sni_ext.empty()) {
    // The list length must cover the rest exactly. For "a.b" the body is 0 6, 0, 0 3, "a.b": 8
    // bytes, with 6 announced.
    if (sni_ext.size() < 2 || u16(sni_ext, 0) != sni_ext.size() - 2) return false;
    size_t at = 2;
    while (at < sni_ext.size()) {
      if (sni_ext.size() - at < 3) return false;
      unsigned type = static_cast<unsigned char>(sni_ext[at]);
      size_t len = u16(sni_ext, at + 1);
      at += 3;
      // Compared with what remains, so the substr below stays inside the extension.
      if (len > sni_ext.size() - at) return false;
      // Type 0 is a host name; the first one is kept, and other entries are stepped over by their
      // length.
      if (type == 0 && out.server_name.empty()) {
        if (len == 0) return false;
        out.server_name.assign(sni_ext.substr(at, len));
      }
      at += len;
    }
  }
  if (!alpn_ext.empty()) {
    if (alpn_ext.size() < 2 || u16(alpn_ext, 0) != alpn_ext.size() - 2) return false;
    size_t at = 2;
    while (at < alpn_ext.size()) {
      size_t len = static_cast<unsigned char>(alpn_ext[at++]);
      // `at` is already past the length byte here, so the remainder counts name bytes only.
      if (len == 0 || len > alpn_ext.size() - at) return false;
      out.alpn.emplace_back(alpn_ext.substr(at, len));
      at += len;
    }
  }
  return true;
}

Result<std::shared_ptr<TlsContext>> TlsContext::create(std::string_view chain_pem, std::string_view key_pem,
                                                       TlsOptions opts) {
  auto c = build(chain_pem, key_pem, opts);
  if (!c) return fail(c.error());
  auto t = std::make_shared<TlsContext>();
  t->impl = std::make_shared<Impl>();
  // Moved only after build has read the options; replace needs them again later.
  t->impl->opts = std::move(opts);
  t->impl->current = std::move(*c);
  return t;
}

Result<std::shared_ptr<TlsContext>> TlsContext::create_selecting(TlsOptions opts) {
  if (!opts.on_hello) return fail("no certificate chooser");
  // Empty PEM is fine here because build skips it when a chooser is set.
  return create({}, {}, std::move(opts));
}

Status TlsContext::replace(std::string_view chain_pem, std::string_view key_pem) {
  // Parsing happens before the lock is taken, so the mutex covers just the swap, and a failure
  // leaves the current context in place.
  auto c = build(chain_pem, key_pem, impl->opts);
  if (!c) return fail(c.error());
  std::lock_guard lk(impl->mu);
  impl->current = std::move(*c);
  return {};
}

const TlsOptions& TlsContext::options() const { return impl->opts; }

}  // namespace qirova::net
