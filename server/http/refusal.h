#pragma once
#include <functional>
#include <memory>

#include "http/context.h"

namespace qirova::http {

// A middleware that can tell from memory alone, with no side effect, that it is going to
// refuse a request (an address ban, a spent rate limit). When every link before it is
// global middleware or another such one, Router::runs_inline lets the server run that
// request on its I/O thread, and the middleware then gives the refusal foreseen there
// (inline_refusal) even if its state changed in between.
class RefusingMiddleware {
 public:
  struct Parts {
    HandlerFn run;                      // the middleware as it runs on any thread
    std::function<bool(Ctx&)> refuses;  // ctx.client_ip is set; memory only, no side effect
    HandlerFn refuse;                   // the refusal; memory only
  };
  explicit RefusingMiddleware(Parts p) : p_(std::make_shared<const Parts>(std::move(p))) {}
  void operator()(Ctx& ctx) const;
  bool refuses(Ctx& ctx) const { return p_->refuses(ctx); }
  const void* id() const { return p_.get(); }

  // The middleware whose refusal runs_inline foresaw for this request (null: none).
  static const void* inline_refusal(const Ctx& ctx);
  static void set_inline_refusal(Ctx& ctx, const void* id);

 private:
  std::shared_ptr<const Parts> p_;
};

}  // namespace qirova::http
