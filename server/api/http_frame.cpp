#include "api/http_frame.h"

#include <boost/json/string.hpp>

#include <condition_variable>
#include <mutex>

#include "common/log.h"
#include "http/https_redirect.h"
#include "http/middleware.h"
#include "http/mime.h"

namespace qirova::api {
namespace {

boost::json::value js(std::string_view s) { return boost::json::string(s); }

std::string port_of(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

}  // namespace

Result<std::unique_ptr<HttpFrame>> HttpFrame::start(const RouteDeps& deps, FrameOptions opt) {
  std::unique_ptr<HttpFrame> f(new HttpFrame());
  auto router = build_router(deps);
  if (!router) return fail(router.error());
  f->router_ = std::move(*router);
  f->pool_ = std::make_unique<WorkerPool>(opt.workers, opt.queue);

  if (deps.cfg) {
    auto tls = config::SetupTLS(*deps.cfg);
    if (!tls) return fail(std::string(kErrTLSSetup), tls.error().message);
    f->tls_ = std::move(*tls);
  }
  if (std::string hsts = config::HSTSHeader(f->tls_); !hsts.empty()) {
    // Routes keep the chain they were registered with: only the fallback gains it.
    f->router_->use(http::HSTSMiddleware(std::move(hsts)));
    f->router_->rebuild_fallback();
  }
  if (auto st = f->start_servers(deps, opt); !st) return fail(st.error());
  if (f->tls_.mode == config::TLSMode::Files) f->start_cert_checks(opt.cert_check_period);
  return f;
}

Status HttpFrame::start_servers(const RouteDeps& deps, const FrameOptions& opt) {
  const http::Router* r = router_.get();
  net::ServerOptions so;
  so.io_threads = opt.io_threads;
  so.run_inline = [r](const http::Request& req) { return r->runs_inline(req); };
  so.body_spec_for = [r](std::string_view method, std::string_view path) { return r->body_spec(method, path); };
  const bool tls = tls_.mode != config::TLSMode::Off;
  if (!tls) {
    so.address = ":" + std::to_string(deps.cfg ? deps.cfg->port : 8080);
    log::info("starting HTTP server (TLS disabled)", {{"addr", js(so.address)}});
  } else {
    net::TlsOptions to;
    to.alpn = tls_.alpn;
    auto ctx = net::TlsContext::create(tls_.cert.chain_pem, tls_.cert.key_pem, to);
    if (!ctx) return fail(std::string(kErrTLSSetup), ctx.error().message);
    tls_ctx_ = *ctx;
    so.address = tls_.https_addr;
    so.tls = tls_ctx_;
    log::info("HTTP redirect server listening", {{"addr", js(tls_.http_addr)}, {"https_addr", js(tls_.https_addr)}});
    log::info(config::HTTPSStartMessage(tls_), {{"addr", js(tls_.https_addr)}});
  }
  server_ = std::make_unique<net::HttpServer>(so, [r](http::Ctx& ctx) { r->serve(ctx); }, *pool_);
  if (auto st = server_->listen(); !st) return fail(std::string(kErrServerFailed), st.error().message);

  if (tls) {
    // The redirect names the port the HTTPS server really has (TLS_PORT may be 0).
    net::ServerOptions ro;
    ro.address = tls_.http_addr;
    ro.io_threads = 1;
    ro.run_inline = [](const http::Request&) { return true; };  // never blocks
    auto redirect = http::newHTTPSRedirectHandler(":" + port_of(server_->bound_address()));
    sidecar_ = std::make_unique<net::HttpServer>(ro, [redirect](http::Ctx& ctx) { redirect(ctx); }, *pool_);
    if (auto st = sidecar_->listen(); !st) {
      log::error("sidecar HTTP server error", {{"error", js(st.error().message)}});
      sidecar_.reset();
    } else {
      sidecar_->start();
    }
  }
  log::info("server listening", {{"addr", js(server_->bound_address())}});
  server_->start();
  return {};
}

void HttpFrame::start_cert_checks(std::chrono::milliseconds period) {
  cert_checks_ = std::jthread([this, period](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    while (!cv.wait_for(lk, stop, period, [] { return false; })) {
      if (stop.stop_requested()) break;
      auto fresh = config::RecheckCertificate(tls_, std::chrono::system_clock::now());
      if (!fresh) continue;
      if (auto st = tls_ctx_->replace(fresh->chain_pem, fresh->key_pem); !st)
        log::error("TLS: the new certificate could not be used", {{"error", js(st.error().message)}});
    }
  });
}

HttpFrame::~HttpFrame() {
  if (cert_checks_.joinable()) {
    cert_checks_.request_stop();
    cert_checks_.join();
  }
  sidecar_.reset();
  server_.reset();
  pool_.reset();
}

void HttpFrame::shutdown(std::chrono::steady_clock::time_point deadline) {
  if (cert_checks_.joinable()) {
    cert_checks_.request_stop();
    cert_checks_.join();
  }
  if (auto st = server_->shutdown(deadline); !st)
    log::error("main server forced to shutdown", {{"error", js(st.error().message)}});
  if (sidecar_) (void)sidecar_->shutdown(deadline);
}

}  // namespace qirova::api
