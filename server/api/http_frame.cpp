#include "api/http_frame.h"

#include <boost/json/string.hpp>

#include "common/log.h"
#include "http/mime.h"

namespace qirova::api {

Result<std::unique_ptr<HttpFrame>> HttpFrame::start(const RouteDeps& deps, FrameOptions opt) {
  std::unique_ptr<HttpFrame> f(new HttpFrame());
  auto router = build_router(deps);
  if (!router) return fail(router.error());
  f->router_ = std::move(*router);
  f->pool_ = std::make_unique<WorkerPool>(opt.workers, opt.queue);

  net::ServerOptions so;
  so.address = ":" + std::to_string(deps.cfg ? deps.cfg->port : 8080);
  so.io_threads = opt.io_threads;
  const http::Router* r = f->router_.get();
  so.run_inline = [r](const http::Request& req) { return r->runs_inline(req); };
  so.body_spec_for = [r](std::string_view method, std::string_view path) { return r->body_spec(method, path); };
  f->server_ = std::make_unique<net::HttpServer>(so, [r](http::Ctx& ctx) { r->serve(ctx); }, *f->pool_);

  log::info("starting HTTP server (TLS disabled)", {{"addr", boost::json::string(so.address)}});
  if (auto st = f->server_->listen(); !st) return fail(std::string(kErrServerFailed), st.error().message);
  log::info("server listening", {{"addr", boost::json::string(f->server_->bound_address())}});
  f->server_->start();
  return f;
}

HttpFrame::~HttpFrame() {
  server_.reset();
  pool_.reset();
}

void HttpFrame::shutdown(std::chrono::steady_clock::time_point deadline) {
  if (auto st = server_->shutdown(deadline); !st)
    log::error("main server forced to shutdown", {{"error", boost::json::string(st.error().message)}});
}

}  // namespace qirova::api
