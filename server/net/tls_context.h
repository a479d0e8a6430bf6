#pragma once
// Inside server/net only: the OpenSSL context behind a TlsContext.
#include <boost/asio/ssl/context.hpp>

#include <openssl/x509.h>

#include <mutex>

#include "net/tls.h"

namespace qirova::net {

// One SSL context with the ALPN list its selection callback reads; connections keep
// the one they started with alive.
struct SslContext {
  boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_server};
  std::string alpn_wire;  // length-prefixed protocol names
  std::function<HelloChoice(const ClientHello&)> on_hello;  // set: no fixed certificate
};

struct ServerCert::Impl {
  X509* leaf = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509)* chain = nullptr;  // intermediates
  ~Impl();
};

struct TlsContext::Impl {
  TlsOptions opts;
  std::mutex mu;
  std::shared_ptr<SslContext> current;
  std::shared_ptr<SslContext> get() {
    std::lock_guard lk(mu);
    return current;
  }
};

}  // namespace qirova::net
