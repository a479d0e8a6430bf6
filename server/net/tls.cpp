#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/tls_context.h"

namespace qirova::net {
namespace {

namespace ssl = boost::asio::ssl;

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

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* chosen = nullptr;
  // Server preference: the first of ours the client also offers.
  if (SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned>(wire->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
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
  boost::system::error_code ec;
  c->ctx.use_certificate_chain(boost::asio::buffer(chain_pem.data(), chain_pem.size()), ec);
  if (ec) return fail(openssl_error("certificate: " + ec.message()));
  c->ctx.use_private_key(boost::asio::buffer(key_pem.data(), key_pem.size()), ssl::context::pem, ec);
  if (ec) return fail(openssl_error("private key: " + ec.message()));
  if (SSL_CTX_check_private_key(h) != 1) return fail(openssl_error("private key does not match certificate"));
  for (const auto& p : o.alpn) {
    if (p.empty() || p.size() > 255) continue;
    c->alpn_wire += static_cast<char>(p.size());
    c->alpn_wire += p;
  }
  if (!c->alpn_wire.empty()) SSL_CTX_set_alpn_select_cb(h, select_alpn, &c->alpn_wire);
  return c;
}

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::create(std::string_view chain_pem, std::string_view key_pem,
                                                       TlsOptions opts) {
  auto c = build(chain_pem, key_pem, opts);
  if (!c) return fail(c.error());
  auto t = std::make_shared<TlsContext>();
  t->impl = std::make_shared<Impl>();
  t->impl->opts = std::move(opts);
  t->impl->current = std::move(*c);
  return t;
}

Status TlsContext::replace(std::string_view chain_pem, std::string_view key_pem) {
  auto c = build(chain_pem, key_pem, impl->opts);
  if (!c) return fail(c.error());
  std::lock_guard lk(impl->mu);
  impl->current = std::move(*c);
  return {};
}

const TlsOptions& TlsContext::options() const { return impl->opts; }

}  // namespace qirova::net
