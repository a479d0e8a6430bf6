#include "api/http_frame.h"

#include "common/error_codes.h"

#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "api/version.h"
#include "common/log.h"
#include "http/https_redirect.h"
#include "http/middleware.h"
#include "http/mime.h"

namespace qirova::api {
namespace {

boost::json::value js(std::string_view s) { return boost::json::string(s); }

std::string port_of(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

// A listener's failure; a taken or forbidden port names the variable that chose it ("PORT
// 8080 is in use", "PORT 80 may not be bound by this user ...: <remedy>").
std::string listen_failure(const Error& e, std::string_view variable, int port) {
  if (e.code == kErrAddressInUse) return config::port_in_use(variable, port, e.message);
  if (e.code == kErrBindNotPermitted) return config::port_not_permitted(variable, port, e.message);
  return e.message;
}

}  // namespace

std::unique_ptr<HttpFrame> HttpFrame::prepare(const config::Config* cfg, FrameOptions opt) {
  std::unique_ptr<HttpFrame> f(new HttpFrame());
  f->opt_ = std::move(opt);
  f->pool_ = std::make_unique<WorkerPool>(f->opt_.workers, f->opt_.queue);
  if (cfg) {
    auto tls = config::SetupTLS(*cfg);
    if (!tls) {
      f->prepared_ = fail(std::string(kErrTLSSetup), tls.error().message);
      return f;
    }
    f->tls_ = std::move(*tls);
  }
  if (f->tls_.mode == config::TLSMode::Auto) return f;
  net::ServerOptions so = f->server_options(cfg);
  if (f->tls_.mode == config::TLSMode::Off) {
    so.address = ":" + std::to_string(cfg ? cfg->port : 8080);
  } else {
    net::TlsOptions to;
    to.alpn = f->tls_.alpn;
    auto ctx = net::TlsContext::create(f->tls_.cert.chain_pem, f->tls_.cert.key_pem, to);
    if (!ctx) {
      f->prepared_ = fail(std::string(kErrTLSSetup), ctx.error().message);
      return f;
    }
    f->tls_ctx_ = *ctx;
    so.address = f->tls_.https_addr;
    so.tls = f->tls_ctx_;
  }
  f->prepared_ = f->open_main(cfg, std::move(so));
  return f;
}

Result<std::unique_ptr<HttpFrame>> HttpFrame::serve(std::unique_ptr<HttpFrame> f, const RouteDeps& deps) {
  if (!f->prepared_) return fail(f->prepared_.error());
  auto router = build_router(deps);
  if (!router) return fail(router.error());
  f->router_ = std::move(*router);
  if (std::string hsts = config::HSTSHeader(f->tls_); !hsts.empty()) {
    // Routes keep the chain they were registered with: only the fallback gains it.
    f->router_->use(http::HSTSMiddleware(std::move(hsts)));
    f->router_->rebuild_fallback();
  }
  if (auto st = f->start_servers(deps); !st) return fail(st.error());
  if (f->tls_.mode == config::TLSMode::Files) f->start_cert_checks(f->opt_.cert_check_period);
  return f;
}

net::ServerOptions HttpFrame::server_options(const config::Config* cfg) {
  net::ServerOptions so;
  so.io_threads = opt_.io_threads;
  so.run_inline = [this](http::Ctx& ctx) { return router_->runs_inline(ctx); };
  so.body_spec_for = [this](std::string_view method, std::string_view path) {
    return router_->body_spec(method, path);
  };
  // The per-address cap of half-open connections counts a proxy's by the client each carries.
  so.is_trusted_proxy = [this](std::string_view peer) { return router_->is_trusted_proxy(peer); };
  so.client_address = [this](const http::Request& req) { return router_->client_ip(req); };
  if (cfg) {
    so.max_unfinished_per_client = cfg->max_unfinished_per_ip;
    so.max_tls_per_client = cfg->max_tls_per_ip;
  }
  return so;
}

// Binds the main server and starts its I/O threads; it accepts from start_servers() on.
Status HttpFrame::open_main(const config::Config* cfg, net::ServerOptions so) {
  server_ = std::make_unique<net::HttpServer>(std::move(so), [this](http::Ctx& ctx) { router_->serve(ctx); }, *pool_);
  if (auto st = server_->listen(); !st) {
    server_.reset();
    const bool tls = tls_.mode != config::TLSMode::Off;
    const int port = cfg ? cfg->port : 8080, tls_port = cfg ? cfg->tls_port : 8443;
    return fail(std::string(kErrServerFailed),
                tls ? listen_failure(st.error(), "TLS_PORT", tls_port) : listen_failure(st.error(), "PORT", port));
  }
  server_->start_threads();
  return {};
}

Status HttpFrame::start_servers(const RouteDeps& deps) {
  if (tls_.mode == config::TLSMode::Off) {
    log::info("starting HTTP server (TLS disabled)", {{"addr", js(":" + std::to_string(deps.cfg ? deps.cfg->port : 8080))}});
  } else if (tls_.mode == config::TLSMode::Auto) {
    net::ServerOptions so = server_options(deps.cfg);
    if (auto st = start_auto_tls(deps, so); !st) return st;
    if (auto st = open_main(deps.cfg, std::move(so)); !st) return st;
  } else {
    log::info("HTTP redirect server listening", {{"addr", js(tls_.http_addr)}, {"https_addr", js(tls_.https_addr)}});
    log::info(config::HTTPSStartMessage(tls_), {{"addr", js(tls_.https_addr)}});
  }
  const int port = deps.cfg ? deps.cfg->port : 8080;
  net::ServerOptions ro;
  ro.address = tls_.http_addr;
  ro.io_threads = 1;
  ro.run_inline = [](http::Ctx&) { return true; };  // never blocks
  ro.trim_after = std::chrono::milliseconds(0);  // the main server's trimmer looks at every heap
  if (tls_.mode == config::TLSMode::Files) {
    // The redirect names the port the HTTPS server really has (TLS_PORT may be 0).
    start_sidecar(ro, http::newHTTPSRedirectHandler(":" + port_of(server_->bound_address())), port,
                  "plain-HTTP clients get no redirect to HTTPS");
  } else if (tls_.mode == config::TLSMode::Auto) {
    start_sidecar(ro, acme::NewChallengeHandler(acme_->challenges(), tls_.acme_domain), port,
                  "ACME's HTTP-01 challenge cannot be answered and plain-HTTP clients get no redirect to HTTPS");
  }
  // Listeners are bound: the cached certificate at once, an order in the background.
  if (acme_) acme_->start();
  // The build that serves: after an upgrade this record says whether the new one runs.
  const VersionInfo& build = version_info();
  log::info("server listening", {{"addr", js(server_->bound_address())},
                                 {"data_dir", js(deps.cfg ? config::absolute_path(deps.cfg->data_dir) : "")},
                                 {"version", js(build.version)},
                                 {"commit", js(build.commit)},
                                 {"build_id", js(build.build_id)}});
  server_->start();
  return {};
}

void HttpFrame::start_sidecar(net::ServerOptions ro, http::HandlerFn handler, int port, std::string_view lost) {
  sidecar_ = std::make_unique<net::HttpServer>(ro, [h = std::move(handler)](http::Ctx& ctx) { h(ctx); }, *pool_);
  if (auto st = sidecar_->listen(); !st) {
    // HTTPS serves on without it: one warning that says what no longer works.
    log::warn(fmt::format("PORT {} could not be opened: HTTPS serves on, but {}", port, lost),
              {{"error", js(listen_failure(st.error(), "PORT", port))}});
    sidecar_.reset();
  } else {
    sidecar_->start();
  }
}

// What a handshake for the one domain gets: the current certificate (never once it has
// ended), or the validation certificate while a TLS-ALPN-01 challenge is pending.
struct AutoCerts {
  std::string domain;
  std::shared_ptr<acme::ChallengeStore> challenges;
  std::mutex mu;
  std::shared_ptr<const net::ServerCert> cert;
  std::chrono::system_clock::time_point not_after;
  // The parsed validation certificate, with the PEM pair it came from.
  std::shared_ptr<const config::CertPair> challenge_pem;
  std::shared_ptr<const net::ServerCert> challenge_cert;

  net::HelloChoice choose(const net::ClientHello& h) {
    if (!acme::host_matches(h.server_name, domain)) return {};
    bool validation = std::find(h.alpn.begin(), h.alpn.end(), net::kAcmeTlsAlpn) != h.alpn.end();
    std::lock_guard lk(mu);
    if (validation) {
      auto pem = challenges->tls();
      if (!pem) return {};
      if (pem != challenge_pem) {
        auto parsed = net::ServerCert::load(pem->chain_pem, pem->key_pem);
        if (!parsed) return {};
        challenge_pem = pem;
        challenge_cert = *parsed;
      }
      return {challenge_cert, true};
    }
    if (!cert || std::chrono::system_clock::now() >= not_after) return {};
    return {cert, false};
  }
  void use(const acme::Issued& c) {
    auto parsed = net::ServerCert::load(c.pair.chain_pem, c.pair.key_pem);
    if (!parsed) {
      log::error("TLS: the new certificate could not be used", {{"error", js(parsed.error().message)}});
      return;
    }
    std::lock_guard lk(mu);
    cert = *parsed;
    not_after = c.not_after;
  }
};

Status HttpFrame::start_auto_tls(const RouteDeps& deps, net::ServerOptions& so) {
  acme::ManagerOptions mo;
  mo.domain = tls_.acme_domain;
  mo.cache_dir = tls_.acme_cache_dir;
  mo.directory_url = deps.cfg->acme_directory_url;
  if (!deps.cfg->acme_ca_file.empty()) {
    auto roots = config::read_text_file(deps.cfg->acme_ca_file);
    if (!roots) return fail(std::string(kErrTLSSetup), "ACME_CA_FILE: " + roots.error().message);
    mo.extra_roots_pem = std::move(*roots);
  }
  mo.timings = opt_.acme;
  auto certs = std::make_shared<AutoCerts>();
  mo.on_certificate = [certs](const acme::Issued& c) { certs->use(c); };
  acme_ = std::make_unique<acme::Manager>(std::move(mo));
  certs->domain = tls_.acme_domain;
  certs->challenges = acme_->challenges();
  auto_certs_ = certs;
  net::TlsOptions to;
  to.alpn = tls_.alpn;
  to.on_hello = [certs](const net::ClientHello& h) { return certs->choose(h); };
  auto ctx = net::TlsContext::create_selecting(std::move(to));
  if (!ctx) return fail(std::string(kErrTLSSetup), ctx.error().message);
  tls_ctx_ = *ctx;
  so.address = tls_.https_addr;
  so.tls = tls_ctx_;
  log::info("HTTP challenge server listening", {{"addr", js(tls_.http_addr)}});
  log::info(config::HTTPSStartMessage(tls_), {{"addr", js(tls_.https_addr)}});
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
  if (acme_) acme_->stop();
  if (cert_checks_.joinable()) {
    cert_checks_.request_stop();
    cert_checks_.join();
  }
  sidecar_.reset();
  server_.reset();
  pool_.reset();
}

void HttpFrame::shutdown(std::chrono::steady_clock::time_point deadline) {
  if (acme_) acme_->stop();
  if (cert_checks_.joinable()) {
    cert_checks_.request_stop();
    cert_checks_.join();
  }
  if (auto st = server_->shutdown(deadline); !st)
    log::error("main server forced to shutdown", {{"error", js(st.error().message)}});
  if (sidecar_) (void)sidecar_->shutdown(deadline);
}

}  // namespace qirova::api
