/*
 * Removes refresh tokens and pending password hashes that are no longer needed, once per interval
 * on a background thread. Each pass takes one `now` and runs the two clean-ups independently,
 * logging failures rather than returning them. The move of older hashes is separate and works on
 * the caller's transaction.
 */
#include "db/token_cleanup.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/log.h"
#include "db/record.h"

namespace qirova::db {

Result<int64_t> delete_stale_refresh_tokens(Querier& q, time::TimePoint now) {
  // With a grace of 7 days, a token revoked 6 days ago stays and one revoked 8 days ago goes,
  // unless it has expired.
  auto cutoff = now - kRevokedRefreshTokenGrace;
  return q.exec("DELETE FROM refresh_tokens WHERE expires_at < ? OR (revoked_at IS NOT NULL AND revoked_at < ?)",
                time_text(now), time_text(cutoff));
}

Result<int64_t> clear_expired_pending_password_hashes(Querier& q, time::TimePoint now) {
  // Skipping hashes that are already empty keeps the count to real erasures.
  return q.exec(
      "UPDATE email_verification_tokens SET pending_password_hash = '' "
      "WHERE kind = 'password_change' AND expires_at < ? AND pending_password_hash <> ''",
      time_text(now));
}

Status migrate_legacy_pending_hashes(Tx& tx) {
  static constexpr std::string_view kPrefix = "pw_change_hash_";
  struct Legacy {
    std::string key, value;
  };
  std::vector<Legacy> legacy;
  // GLOB is case-sensitive and takes '_' literally.
  auto st = tx.query("SELECT `key`, value FROM server_settings WHERE `key` GLOB 'pw_change_hash_*'",
                     [&](const Row& r) { legacy.push_back({r.text(0), r.text(1)}); });
  if (!st) return st;
  if (legacy.empty()) return {};
  for (const auto& l : legacy) {
    // "pw_change_hash_T" gives the token id "T".
    auto token_id = std::string_view(l.key).substr(kPrefix.size());
    auto r = tx.exec(
        "UPDATE email_verification_tokens SET pending_password_hash = ? "
        "WHERE id = ? AND kind = 'password_change' AND pending_password_hash = ''",
        l.value, token_id);
    // Updating no row is not an error: the token may be gone or already hold a hash.
    if (!r) return fail(r.error());
  }
  // Runs after the copying and also drops settings that matched no token.
  auto r = tx.exec("DELETE FROM server_settings WHERE `key` GLOB 'pw_change_hash_*'");
  if (!r) return fail(r.error());
  return {};
}

void run_token_cleanup(Querier& q, time::TimePoint now) {
  // A failure here is only logged, so the second clean-up still runs.
  if (auto n = delete_stale_refresh_tokens(q, now); !n)
    log::error("[auth] clean up expired/revoked refresh tokens", {{"error", boost::json::string(n.error().message)}});
  else if (*n > 0)
    log::info("[auth] cleaned up expired/revoked refresh tokens", {{"count", *n}});

  if (auto n = clear_expired_pending_password_hashes(q, now); !n)
    log::error("[auth] clear expired pending password hashes", {{"error", boost::json::string(n.error().message)}});
  else if (*n > 0)
    log::info("[auth] cleared expired pending password hashes", {{"count", *n}});
}

// The thread keeps a reference to `db`, which must outlive the task.
TokenCleanupTask::TokenCleanupTask(Db& db, TokenCleanupTimings timings)
    : thread_([&db, timings](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        while (true) {
          {
            std::unique_lock lock(mu);
            cv.wait_for(lock, stop, timings.interval, [] { return false; });  // wakes early only on stop
            if (stop.stop_requested()) return;
          }
          run_token_cleanup(db, time::now());
        }
      }) {}

TokenCleanupTask::~TokenCleanupTask() { stop(); }

void TokenCleanupTask::stop() {
  // False after the first stop, so the destructor may follow an explicit call.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace qirova::db
