#pragma once
// Routes that take a streamed request body (uploads of files, app archives, pages, fonts,
// badge icons) wait on their client's network while it arrives, away from the worker pool
// on a stand-in thread (WorkerPool::Away). They hold one upload slot each for the whole
// request: a bounded number across the process, a handful per user and a share per client
// address, so that neither one account nor one address (an office, a carrier NAT) can take
// every stand-in, and the rest of the pool (health checks, sign-in, the gateway handshake,
// ordinary REST) never waits behind uploads. Beyond a limit the request is answered 503
// with Retry-After before any byte of its body is read.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/context.h"

namespace qirova::http {

struct UploadLimits {
  size_t total = 192;       // below WorkerPool::kMaxStandIns: every waiting upload has a stand-in
  size_t per_user = 6;      // a browser's parallel uploads
  size_t per_address = 32;  // half of the default per-address connection cap
  std::chrono::seconds retry_after{5};
};

class UploadBudget {
 public:
  explicit UploadBudget(UploadLimits limits = {}) : limits_(limits) {}
  UploadBudget(const UploadBudget&) = delete;
  UploadBudget& operator=(const UploadBudget&) = delete;

  // One upload's place; given back when it goes.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept;
    Slot& operator=(Slot&& o) noexcept;
    ~Slot() { reset(); }
    void reset();
    explicit operator bool() const { return budget_ != nullptr; }

   private:
    friend class UploadBudget;
    UploadBudget* budget_ = nullptr;
    std::string user_, address_;
  };

  // A slot for an upload of `user` (empty: none signed in) from `address`; an empty slot
  // when any limit is reached.
  Slot take(std::string_view user, std::string_view address);
  const UploadLimits& limits() const { return limits_; }
  size_t in_use() const;

 private:
  void give(const std::string& user, const std::string& address);
  UploadLimits limits_;
  mutable std::mutex mu_;
  size_t total_ = 0;
  std::unordered_map<std::string, size_t> by_user_, by_address_;
};

// The process's budget, shared by every streamed route.
UploadBudget& ProcessUploadBudget();

// Middleware: takes a slot for the rest of the chain (after the sign-in, so the user is
// known), or answers 503 "SERVICE_BUSY" with Retry-After.
HandlerFn UploadSlot(UploadBudget& budget = ProcessUploadBudget());

}  // namespace qirova::http
