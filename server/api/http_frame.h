#pragma once
// Start-up's HTTP step and the server part of shutdown: build the router, open the
// listener of the TLS mode (plain HTTP for now), serve on a bounded worker pool.
#include <chrono>
#include <memory>
#include <string>

#include "api/routes.h"
#include "common/pool.h"
#include "net/server.h"

namespace qirova::api {

struct FrameOptions {
  size_t io_threads = 2;
  size_t workers = 16;       // handlers may block (SQLite, outbound HTTP)
  size_t queue = 4096;       // requests waiting for a worker; beyond it: 503
};

class HttpFrame {
 public:
  // Builds the router, logs "starting HTTP server (TLS disabled)" with "addr", binds
  // ":<port>", logs "server listening" with the bound "addr" and starts serving.
  // Failure: Error::code is the fatal message (see routes.h), message the cause.
  static Result<std::unique_ptr<HttpFrame>> start(const RouteDeps& deps, FrameOptions opt = {});
  ~HttpFrame();

  // Graceful stop within the deadline (shared with a second server when there is one);
  // a forced stop is logged as "main server forced to shutdown".
  void shutdown(std::chrono::steady_clock::time_point deadline);

  std::string address() const { return server_->bound_address(); }
  http::Router& router() { return *router_; }

 private:
  HttpFrame() = default;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace qirova::api
