/*
 * Keeps sliding windows of send times, one per user id and one per normalised address, and lets a
 * mail through when both have room. `admit_account_mail` asks the shared `mail_flood()` instance
 * and turns a refusal into the 429 answer. `take` touches the windows under `mu_`, and `sweep`
 * relies on that lock being held already.
 */
#include "auth/mail_limits.h"

#include <boost/json.hpp>

#include "common/encoding.h"

namespace qirova::auth {

void MailFlood::prune(Window& w, Clock::time_point now, std::chrono::seconds span) {
  while (!w.empty() && now - w.front() >= span) w.pop_front();
}

void MailFlood::sweep(Clock::time_point now) {
  for (auto* m : {&by_user_, &by_address_}) {
    auto span = m == &by_user_ ? limits_.user_window : limits_.address_window;
    for (auto it = m->begin(); it != m->end();) {
      prune(it->second, now, span);
      it = it->second.empty() ? m->erase(it) : std::next(it);
    }
  }
}

std::optional<int64_t> MailFlood::take(std::string_view user_id, std::string_view address, Clock::time_point now) {
  const std::string addr = str::lower(str::trim(address));
  std::lock_guard lk(mu_);
  // Windows of users and addresses that went quiet are dropped now and then.
  if (++takes_since_sweep_ >= 256) {
    takes_since_sweep_ = 0;
    // Sweeping has to come before the lookups below: it erases map entries, and `u` and `a` are
    // references into those maps.
    sweep(now);
  }
  Window& u = by_user_[std::string(user_id)];
  Window& a = by_address_[addr];
  prune(u, now, limits_.user_window);
  prune(a, now, limits_.address_window);
  int64_t wait = 0;
  auto until_room = [&](const Window& w, int cap, std::chrono::seconds span) {
    if (cap <= 0 || int(w.size()) < cap) return;
    // Room returns when the entry `cap` places from the back expires. With a cap of 3, a 600 s
    // window and sends at 0, 1 and 2 s, a request at 100 s waits 0 + 600 - 100 = 500.
    auto free_at = w[w.size() - size_t(cap)] + span;
    wait = std::max<int64_t>(wait, std::chrono::ceil<std::chrono::seconds>(free_at - now).count());
  };
  until_room(u, limits_.per_user, limits_.user_window);
  until_room(a, limits_.per_address, limits_.address_window);
  if (wait > 0 || (limits_.per_user > 0 && int(u.size()) >= limits_.per_user) ||
      (limits_.per_address > 0 && int(a.size()) >= limits_.per_address))
    return std::max<int64_t>(wait, 1);
  u.push_back(now);
  a.push_back(now);
  return std::nullopt;
}

MailFlood& mail_flood() {
  static MailFlood f;
  return f;
}

bool admit_account_mail(http::Ctx& ctx, std::string_view user_id, std::string_view address) {
  auto wait = mail_flood().take(user_id, address);
  if (!wait) return true;
  ctx.error(429, kMailFloodCode, kMailFloodMessage, boost::json::object{{"retry_after_seconds", *wait}});
  return false;
}

}  // namespace qirova::auth
