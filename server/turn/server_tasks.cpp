// The relay's two background tasks: the start retry and the DDNS refresh.
#include "common/log.h"
#include "turn/addresses.h"
#include "turn/server.h"
#include "outbound/dial_guard.h"

namespace qirova::turn {
namespace json = boost::json;
using std::chrono::milliseconds;

namespace {
json::value text(std::string_view s) { return json::string(s); }
// Whole seconds for the log fields; the division drops the rest, so 1500 ms reads as 1.
int64_t secs(milliseconds d) { return int64_t(d.count() / 1000); }
}  // namespace

// Loops until a relay runs, the token is stopped, or a build fails while after_rebuild is false.
// The waits and look-ups run without mu_, so a slow resolver does not hold up other users of the
// lock; only the outcome is acted on under it.
void TURNServer::retry_loop(std::stop_token cancel, uint16_t port, std::string hostname, std::string secret,
                            bool after_rebuild) {
  const auto began = std::chrono::steady_clock::now();
  milliseconds delay = seams_.timings.retry_initial;
  while (true) {
    if (!seams_.wait(delay, cancel)) return;
    std::string error, reason = "dns";
    std::optional<rtc::Address> ip;
    auto found = seams_.lookup_host(hostname, seams_.timings.lookup_deadline);
    if (!found) {
      error = "DNS lookup failed for " + hostname + ": " + found.error().message;
    } else if (ip = FirstIPv4(*found); !ip) {
      error = "no IPv4 address found for " + hostname + " (relay is IPv4-only)";
    }
    std::unique_lock lock(mu_);
    // The look-up ran unlocked, so the retry may have been cancelled meanwhile. Without this check
    // a cancelled retry could still start a relay.
    if (cancel.stop_requested()) return;
    if (ip && running_) return end_retry_locked();
    if (ip) {
      // Copied under the lock, because the log line below is written after unlocking.
      const int attempts = retry_attempts_;
      auto st = start_with_ip_locked(port, *ip, hostname, secret);
      if (st) {
        end_retry_locked();
        lock.unlock();
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
        log::info(after_rebuild ? "[turn] built-in TURN started again after a failed DDNS rebuild"
                                : "[turn] DNS recovered; built-in TURN started after retrying",
                  {{"hostname", text(hostname)}, {"attempts", attempts}, {"elapsed", int64_t(elapsed.count())}});
        return;
      }
      // A retry that waited for DNS ends here, since the name now resolves and the failure lies
      // elsewhere. After a failed rebuild the build itself is being retried, so the loop goes on.
      if (!after_rebuild) {
        last_error_ = st.error().message;
        end_retry_locked();
        lock.unlock();
        log::error("[turn] failed to start built-in TURN after DNS recovered",
                   {{"hostname", text(hostname)}, {"error", text(st.error().message)}});
        return;
      }
      error = st.error().message;
      reason = "rebuild";
    }
    const int attempt = ++retry_attempts_;
    last_error_ = error;
    retry_reason_ = reason;
    // With the default timings the waits run 5, 10, 20, 40, 60, 60 s: 40 doubles to 80 and is
    // capped at 60.
    delay = std::min(delay * 2, seams_.timings.retry_max);
    lock.unlock();
    // Attempts 1 to 5 and then 10, 20, 30 and so on are warnings; the rest go to debug level, so a
    // long outage does not flood the log.
    const bool loud = attempt <= 5 || attempt % 10 == 0;
    const char* msg = reason == "rebuild" ? "[turn] built-in TURN still cannot start after a failed DDNS rebuild; retrying"
                                          : "[turn] relay IP still unresolved; retrying";
    log::record(loud ? log::Level::Warn : log::Level::Debug, msg,
                {{"hostname", text(hostname)}, {"attempt", attempt}, {"next_in", secs(delay)}, {"error", text(error)}});
  }
}

// Moves the relay once the host name has shown the same new IPv4 address three times. Failed
// look-ups and answers without IPv4 leave candidate and count alone, so B, error, B, B still
// counts to three.
void TURNServer::dns_refresh_loop(std::string hostname, std::stop_token stop) {
  std::string candidate;
  int count = 0;
  while (true) {
    if (!seams_.wait(seams_.timings.ddns_interval, stop)) return;
    auto found = seams_.lookup_host(hostname, seams_.timings.lookup_deadline);
    if (!found) {
      log::error("[turn] DDNS refresh failed", {{"hostname", text(hostname)}, {"error", text(found.error().message)}});
      continue;
    }
    auto ip = FirstIPv4(*found);
    if (!ip) {
      log::warn("[turn] DDNS returned no IPv4 address \u2014 ignoring (relay is IPv4-only)", {{"hostname", text(hostname)}});
      continue;
    }
    const std::string seen = ip->ip_string();
    const std::string current = RelayAddress();
    if (seen == current) {
      if (!candidate.empty())
        log::warn("[turn] DDNS flap suppressed", {{"saw", text(candidate)}, {"settled_back_to", text(current)}});
      candidate.clear();
      count = 0;
      continue;
    }
    if (seen != candidate) {
      candidate = seen;
      count = 1;
      continue;
    }
    // B, B, B counts 1, 2, 3 and passes; in B, C, C, C the first C starts again at 1.
    if (++count < 3) continue;
    if (stop.stop_requested()) return;
    log::info("[turn] DDNS IP changed, restarting relay",
              {{"old", text(current)}, {"new", text(candidate)}, {"stable_count", 3},
               {"interval", secs(seams_.timings.ddns_interval)}});
    // A fresh stop_source equals no other, so restart_for_ddns refuses if stop_dns_ no longer
    // belongs to this loop. The shared lock must end before that call, which locks mu_
    // exclusively.
    std::stop_source caller;
    {
      std::shared_lock lock(mu_);
      if (stop_dns_ && stop_dns_->get_token() == stop) caller = *stop_dns_;
    }
    if (auto st = restart_for_ddns(candidate, caller); !st)
      log::error("[turn] DDNS restart failed", {{"error", text(st.error().message)}});
    else if (rtc::Address moved; rtc::Address::parse_ip(candidate, moved))
      ConfiguredHostMoved(hostname, moved);  // the media port's candidate follows the relay
    candidate.clear();
    count = 0;
  }
}

Status TURNServer::restart_for_ddns(const std::string& new_ip, const std::stop_source& caller) {
  rtc::Address ip;
  if (!rtc::Address::parse_ip(new_ip, ip) || ip.v6) return fail("invalid new IP: " + new_ip);
  std::unique_lock lock(mu_);
  // Comparing the sources, not just the stop flag, keeps an old loop from moving a relay that a
  // later start owns.
  if (!stop_dns_ || *stop_dns_ != caller || caller.stop_requested()) return fail("DDNS loop was stopped");
  if (!running_) return fail("TURN server is not running");
  if (server_) {
    if (auto st = server_->close(); !st)
      log::error("[turn] closing the old relay failed during the DDNS restart", {{"error", text(st.error().message)}});
  }
  // The old relay goes before the build because the new one uses the same port_.
  set_server_locked(nullptr);
  outbound::SetKnownSelfAddrs("turn-relay", {ip.ip_string()});
  auto built = seams_.build(BuildArgs{port_, ip, secret_, realm_});
  if (!built) {
    running_ = false;
    last_error_ = "DDNS rebuild failed: " + built.error().message;
    hand_off_to_retry_locked(caller);
    return std::unexpected(built.error());
  }
  set_server_locked(std::move(built->server));
  tcp_enabled_ = built->tcp;
  public_ip_ = ip.ip_string();
  return {};
}

// Runs on the refresh loop's own thread, so it only requests the stop and joins nothing; the loop
// ends at its next wait.
void TURNServer::hand_off_to_retry_locked(const std::stop_source& caller) {
  if (stop_dns_ && *stop_dns_ == caller) {
    stop_dns_->request_stop();
    stop_dns_.reset();
  }
  if (retry_cancel_) return;
  log::warn("[turn] DDNS rebuild failed; will try to start TURN again in the background",
            {{"hostname", text(hostname_)}, {"next_in", secs(seams_.timings.retry_initial)},
             {"error", text(last_error_)}});
  // The failed rebuild counts as attempt 1.
  begin_retry_locked("rebuild", 1, port_, hostname_, secret_, true);
}

}  // namespace qirova::turn
