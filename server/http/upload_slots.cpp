/*
 * Counts running uploads in total, per user and per address, and turns a new one away once any of
 * the three limits is reached. take() checks and counts under one lock and returns a Slot that
 * remembers its keys; when the Slot is reset, overwritten or destroyed, give() undoes the same
 * counts. Handler and slots only point at the budget, so it must outlive them.
 */
#include "http/upload_slots.h"

#include <utility>

#include "common/pool.h"

namespace qirova::http {
namespace {

static_assert(UploadLimits{}.total < WorkerPool::kMaxStandIns,
              "every upload waiting on its client must find a stand-in thread");

// Drops a key whose count reached zero, so idle users and addresses take no memory.
void drop_one(std::unordered_map<std::string, size_t>& m, const std::string& key) {
  auto it = m.find(key);
  if (it != m.end() && --it->second == 0) m.erase(it);
}

}  // namespace

UploadBudget::Slot::Slot(Slot&& o) noexcept
    : budget_(std::exchange(o.budget_, nullptr)), user_(std::move(o.user_)), address_(std::move(o.address_)) {}

UploadBudget::Slot& UploadBudget::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    reset();
    budget_ = std::exchange(o.budget_, nullptr);
    user_ = std::move(o.user_);
    address_ = std::move(o.address_);
  }
  return *this;
}

void UploadBudget::Slot::reset() {
  // budget_ is cleared before give() runs, so a later reset or the destructor cannot give the same
  // place back twice.
  if (budget_) std::exchange(budget_, nullptr)->give(user_, address_);
}

UploadBudget::Slot UploadBudget::take(std::string_view user, std::string_view address) {
  Slot s;
  std::string u(user), a(address);
  std::lock_guard lk(mu_);
  // The three checks come before the first increment, so a refusal leaves the counts and maps as
  // they were.
  if (total_ >= limits_.total) return s;
  auto ui = u.empty() ? by_user_.end() : by_user_.find(u);
  if (ui != by_user_.end() && ui->second >= limits_.per_user) return s;
  auto ai = by_address_.find(a);
  if (ai != by_address_.end() && ai->second >= limits_.per_address) return s;
  ++total_;
  if (!u.empty()) ++by_user_[u];
  ++by_address_[a];
  s.budget_ = this;
  s.user_ = std::move(u);
  s.address_ = std::move(a);
  return s;
}

void UploadBudget::give(const std::string& user, const std::string& address) {
  std::lock_guard lk(mu_);
  --total_;
  if (!user.empty()) drop_one(by_user_, user);
  drop_one(by_address_, address);
}

size_t UploadBudget::in_use() const {
  std::lock_guard lk(mu_);
  return total_;
}

UploadBudget& ProcessUploadBudget() {
  static UploadBudget budget;
  return budget;
}

HandlerFn UploadSlot(UploadBudget& budget) {
  return [&budget](Ctx& ctx) {
    // The slot is a local, so its place stays taken until ctx.next() has returned.
    auto slot = budget.take(ctx.user_id, ctx.client_ip);
    if (!slot) {
      ctx.error(503, "SERVICE_BUSY", "Too many uploads are in progress, please try again shortly");
      ctx.res.headers.set("Retry-After", std::to_string(budget.limits().retry_after.count()));
      return ctx.abort();
    }
    ctx.next();
  };
}

}  // namespace qirova::http
