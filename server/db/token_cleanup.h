#pragma once
// Clean-ups of dead refresh tokens and expired pending password hashes, the
// one-time move of pending hashes from their older place into their tokens, and
// the daily task that runs both clean-ups.
#include <chrono>
#include <cstdint>
#include <thread>

#include "common/timeutil.h"
#include "db/sqlite.h"

namespace qirova::db {

// A revoked refresh token stays this long so that presenting it again is recognised as reuse.
inline constexpr std::chrono::hours kRevokedRefreshTokenGrace{24 * 7};

// Deletes refresh tokens expired before now, or revoked more than 7 days before now.
Result<int64_t> delete_stale_refresh_tokens(Querier& q, time::TimePoint now);
// Erases the pending hash of password-change tokens expired before now.
Result<int64_t> clear_expired_pending_password_hashes(Querier& q, time::TimePoint now);
// Moves "pw_change_hash_*" settings into their tokens; runs inside init()'s transaction.
Status migrate_legacy_pending_hashes(Tx& tx);

// One pass of the daily clean-up: both clean-ups with `now`, outcomes logged.
void run_token_cleanup(Querier& q, time::TimePoint now);

struct TokenCleanupTimings {
  std::chrono::milliseconds interval = std::chrono::hours(24);
};

// The daily clean-up task: the first pass runs one interval after start, then
// every interval. Stopping (stop() or destruction) is prompt and joins the thread.
class TokenCleanupTask {
 public:
  explicit TokenCleanupTask(Db& db, TokenCleanupTimings timings = {});
  ~TokenCleanupTask();
  TokenCleanupTask(const TokenCleanupTask&) = delete;
  TokenCleanupTask& operator=(const TokenCleanupTask&) = delete;
  void stop();

 private:
  std::jthread thread_;
};

}  // namespace qirova::db
