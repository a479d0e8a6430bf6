#pragma once
// Start-up's HTTP step and the server part of shutdown: choose the TLS mode, build the
// router, open the listeners of that mode, serve on a bounded worker pool.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "acme/manager.h"
#include "api/routes.h"
#include "common/pool.h"
#include "config/tls.h"
#include "net/server.h"

namespace qirova::api {

struct FrameOptions {
  size_t io_threads = 0;     // 0: one per usable CPU
  size_t workers = 16;       // handlers may block (SQLite, outbound HTTP)
  size_t queue = 4096;       // requests waiting for a worker; beyond it: 503
  // How often a mode-1 certificate is checked for renewal or replaced files.
  std::chrono::milliseconds cert_check_period{std::chrono::hours(1)};
  acme::Timings acme;  // mode 2
};

// Mode 2: the certificate each handshake gets (see AutoCertificates in http_frame.cpp).
struct AutoCerts;

class HttpFrame {
 public:
  // What needs the configuration alone: the worker pool, the TLS set-up and (unless the
  // certificate comes from ACME, whose set-up needs the routes' dependencies) the main server,
  // bound and with its I/O threads running; connections wait in its backlog until serve(). A
  // failure is kept and returned by serve().
  static std::unique_ptr<HttpFrame> prepare(const config::Config* cfg, FrameOptions opt = {});
  // Builds the router, logs the servers of the mode, binds what prepare() did not, logs
  // "server listening" with the main server's bound "addr" and starts serving.
  // Mode 0: plain HTTP on ":<PORT>". Modes 1/2: the router over TLS on ":<TLS_PORT>"
  // and a second plain server on ":<PORT>" (redirects); a failure of that second one is
  // logged ("sidecar HTTP server error") and the process goes on.
  // Failure: Error::code is the fatal message (see routes.h), message the cause.
  static Result<std::unique_ptr<HttpFrame>> serve(std::unique_ptr<HttpFrame> frame, const RouteDeps& deps);
  ~HttpFrame();

  // Graceful stop within the deadline (main server first, then the second one);
  // a forced stop is logged as "main server forced to shutdown".
  void shutdown(std::chrono::steady_clock::time_point deadline);

  std::string address() const { return server_->bound_address(); }
  http::Router& router() { return *router_; }

 private:
  HttpFrame() = default;
  // The main server's options; its callbacks read router_, which is set before it accepts.
  net::ServerOptions server_options(const config::Config* cfg);
  Status open_main(const config::Config* cfg, net::ServerOptions so);
  Status start_servers(const RouteDeps& deps);
  void start_cert_checks(std::chrono::milliseconds period);
  Status start_auto_tls(const RouteDeps& deps, net::ServerOptions& so);
  // The plain-HTTP port beside HTTPS; `lost` says what goes when it cannot be opened.
  void start_sidecar(net::ServerOptions ro, http::HandlerFn handler, int port, std::string_view lost);

  FrameOptions opt_;
  Status prepared_;  // prepare()'s failure, returned by serve()
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<WorkerPool> pool_;
  config::TLSSetup tls_;
  std::shared_ptr<net::TlsContext> tls_ctx_;
  std::unique_ptr<net::HttpServer> server_;
  std::unique_ptr<net::HttpServer> sidecar_;
  std::jthread cert_checks_;
  std::shared_ptr<AutoCerts> auto_certs_;
  std::unique_ptr<acme::Manager> acme_;
};

inline constexpr std::string_view kErrTLSSetup = "TLS setup failed";

}  // namespace qirova::api
