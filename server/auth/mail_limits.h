#pragma once
// Limits on the account mails that a signed-in user can make the server send (the
// signed-in verification resend, the address change, the e-mail confirmed password
// change): per target address and per user, each over a sliding window, so no one
// can use the server to flood an address. A refused request is answered 429 with
// `retry_after_seconds` before any link is made.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.h"

namespace qirova::auth {

struct MailLimits {
  int per_address = 3;
  std::chrono::seconds address_window{600};
  int per_user = 10;
  std::chrono::seconds user_window{3600};
};

class MailFlood {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MailFlood(MailLimits limits = {}) : limits_(limits) {}
  // Takes one mail for the user and the address when both windows have room (nullopt);
  // otherwise nothing is taken and the answer is the whole seconds until there is room.
  std::optional<int64_t> take(std::string_view user_id, std::string_view address, Clock::time_point now = Clock::now());

 private:
  using Window = std::deque<Clock::time_point>;
  static void prune(Window& w, Clock::time_point now, std::chrono::seconds span);
  void sweep(Clock::time_point now);
  MailLimits limits_;
  std::mutex mu_;
  std::map<std::string, Window, std::less<>> by_user_, by_address_;
  size_t takes_since_sweep_ = 0;
};

// The process-wide limits of the mail routes.
MailFlood& mail_flood();

inline constexpr std::string_view kMailFloodCode = "RATE_LIMITED";
inline constexpr std::string_view kMailFloodMessage = "Too many emails requested, please try again later";

// Takes one mail of the user to the address; when refused, answers 429 "RATE_LIMITED"
// with details {retry_after_seconds} and returns false.
bool admit_account_mail(http::Ctx& ctx, std::string_view user_id, std::string_view address);

}  // namespace qirova::auth
