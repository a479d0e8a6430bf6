/*
 * Keeps the certificate of one domain current from a background thread. start() first loads the
 * cache on the caller's thread and then launches run(), so current_ passes from one thread to the
 * other without a lock. The loop sleeps while the certificate is fresh; otherwise order_once()
 * obtains one, checks it, stores it and hands it to on_certificate. That callback can thus come
 * from either thread. mu_ and cv_ serve just to cut a sleep short when stop() sets stopping_,
 * which the client also watches through a pointer.
 */
#include "acme/manager.h"

#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "common/log.h"
#include "config/filelog.h"

namespace qirova::acme {
namespace {

using SysClock = std::chrono::system_clock;

std::string date_text(SysClock::time_point t) {
  std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 70, 0 and 1 print as 1970-01-01.
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string time_text(SysClock::time_point t) {
  std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{} {:02}:{:02}:{:02} UTC", date_text(t), tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool file_exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The gate for both cached and freshly issued pairs: the key has to pass the pair check and one of
// the DNS names has to cover the domain. Nothing becomes current_ without passing here.
Result<Issued> issued_of(config::CertPair pair, const std::string& domain) {
  if (auto st = config::check_key_pair(pair); !st) return fail(st.error());
  auto info = config::inspect_certificate(pair.chain_pem);
  if (!info) return fail(info.error());
  bool covers = false;
  for (const auto& d : info->dns) covers = covers || host_matches(d, domain);
  if (!covers) return fail("the certificate does not name " + domain);
  return Issued{std::move(pair), info->not_before, info->not_after};
}

}  // namespace

bool needs_renewal(const Issued& c, SysClock::time_point now) {
  auto lifetime = c.not_after - c.not_before;
  // A 90-day certificate has a window of 30 days and a 6-day one of 2 days; for a one-year
  // certificate the 30-day cap applies. Past the end the remaining time is negative, so the answer
  // is still true.
  auto window = std::min<SysClock::duration>(std::chrono::hours(24 * 30), lifetime / 3);
  return c.not_after - now < window;
}

Manager::Manager(ManagerOptions opts) : opts_(std::move(opts)) {}

// The thread uses the members, so it must be joined before they are destroyed; destroying a
// joinable std::thread would also end the process.
Manager::~Manager() { stop(); }

std::string Manager::path(const std::string& name) const {
  return (std::filesystem::path(opts_.cache_dir) / name).string();
}

void Manager::start() {
  load_cache();
  thread_ = std::thread([this] { run(); });
}

void Manager::stop() {
  {
    // Setting the flag under the mutex keeps wait() from checking it, missing the change and then
    // sleeping through the notification.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Manager::wait(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // True after the full time has passed, false when stopping, which makes run() return.
  return !cv_.wait_for(lk, d, [this] { return stopping_.load(); });
}

void Manager::load_cache() {
  std::string crt = path(opts_.domain + ".crt"), key = path(opts_.domain + ".key");
  // Without both files current_ stays empty, and run() then orders at once.
  if (!file_exists(crt) || !file_exists(key)) return;
  auto pair = config::load_key_pair(crt, key);
  if (!pair) {
    log::warn("TLS: cached certificate unusable", {{"error", boost::json::string(pair.error().message)}});
    return;
  }
  auto issued = issued_of(std::move(*pair), opts_.domain);
  if (!issued) {
    log::warn("TLS: cached certificate unusable", {{"error", boost::json::string(issued.error().message)}});
    return;
  }
  if (issued->not_after <= SysClock::now()) return;  // expired: never served
  current_ = std::move(*issued);
  if (opts_.on_certificate) opts_.on_certificate(*current_);
}

Result<EcKey> Manager::account_key() {
  std::string p = path("account.key");
  if (file_exists(p)) {
    FILE* f = std::fopen(p.c_str(), "re");
    if (!f) return fail("account key: cannot read " + p);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 64 * 1024) text.append(buf, n);
    std::fclose(f);
    // A damaged key file is reported as an error and not replaced, since a new key would mean a
    // different account.
    return EcKey::from_pem(text);
  }
  auto k = EcKey::generate();
  if (!k) return fail(k.error());
  // Saved before it is returned, so no account gets registered under a key that is not on disk.
  if (auto st = config::write_file_atomic(p, k->pem(), 0600); !st) return fail("account key: " + st.error().message);
  return k;
}

Status Manager::store(const config::CertPair& pair) {
  // The key goes first; if that write fails, the certificate file is left as it was.
  if (auto st = config::write_file_atomic(path(opts_.domain + ".key"), pair.key_pem, 0600); !st) return st;
  return config::write_file_atomic(path(opts_.domain + ".crt"), pair.chain_pem, 0644);
}

bool Manager::order_once(std::string_view type, Outcome& out, std::string& reason, std::string& code) {
  // Built on the first order and kept for later ones. If the account key fails, client_ stays null
  // and the next round tries again.
  if (!client_) {
    auto key = account_key();
    if (!key) {
      reason = key.error().message;
      code = "account";
      return false;
    }
    ClientOptions co{opts_.directory_url, opts_.extra_roots_pem, opts_.timings.request_timeout,
                     opts_.timings.poll_interval, opts_.timings.poll_timeout, &stopping_};
    client_ = std::make_unique<Client>(std::move(co), std::move(*key), store_);
  }
  auto pair = client_->obtain(opts_.domain, type, out);
  if (!pair) {
    reason = pair.error().message;
    code = pair.error().code;
    return false;
  }
  auto issued = issued_of(std::move(*pair), opts_.domain);
  if (!issued) {
    reason = issued.error().message;
    code = "acme";
    return false;
  }
  if (auto st = store(issued->pair); !st) {
    // Still served: only the next start would order again.
    log::error("TLS: could not write the certificate cache", {{"error", boost::json::string(st.error().message)}});
  }
  current_ = std::move(*issued);
  if (opts_.on_certificate) opts_.on_certificate(*current_);
  config::plain_log("TLS: certificate obtained for " + opts_.domain + " (expires " + date_text(current_->not_after) + ")");
  return true;
}

// An order that failed: an ERROR record naming the domain, the cause and the next try, since
// every HTTPS handshake fails until a certificate comes.
void Manager::report_failure(const std::string& reason, std::chrono::milliseconds next_in) const {
  const auto at = time_text(SysClock::now() + next_in);
  // 0 ms keeps this text, 500 ms becomes "in 500 ms", and 90000 ms becomes "in 90 s" with the time
  // of day.
  std::string next = "now, with the other challenge type";
  if (next_in >= std::chrono::seconds(1))
    next = fmt::format("in {} s ({})", std::chrono::duration_cast<std::chrono::seconds>(next_in).count(), at);
  else if (next_in.count() > 0)
    next = fmt::format("in {} ms", next_in.count());
  log::error("TLS: certificate order failed for " + opts_.domain + ": " + reason + "; next try " + next,
             {{"domain", boost::json::string(opts_.domain)},
              {"error", boost::json::string(reason)},
              {"next_try_at", boost::json::string(at)}});
}

void Manager::run() {
  std::string type(kHttp01);
  bool other_tried = false;  // within this round, the other type failed already
  auto backoff = opts_.timings.backoff_first;
  while (!stopping_) {
    if (current_ && !needs_renewal(*current_, SysClock::now())) {
      if (!wait(opts_.timings.check_every)) return;
      continue;
    }
    Outcome out;
    std::string reason, code;
    if (order_once(type, out, reason, code)) {
      backoff = opts_.timings.backoff_first;
      other_tried = false;
      continue;
    }
    if (stopping_ || code == "cancelled") return;
    if (code == "challenge" && !other_tried) {
      // The other validation type at once; back-off only once both failed.
      report_failure(reason, std::chrono::milliseconds(0));
      // The switch outlasts the round: later orders, renewals included, start with the type that
      // was tried last.
      type = out.challenge_type == kHttp01 ? std::string(kTlsAlpn01) : std::string(kHttp01);
      other_tried = true;
      continue;
    }
    other_tried = false;
    auto delay = backoff;
    // Retry-After is in seconds and can lengthen the wait but not shorten it. With a back-off of 1
    // minute and a value of 300 the wait is 5 minutes, yet the next back-off is still 2 minutes.
    if (out.retry_after) delay = std::max(delay, std::chrono::milliseconds(*out.retry_after * 1000));
    // With the defaults the waits grow as 1, 2, 4, 8, 16 and 32 minutes and then stay at 60. A
    // success sets them back to the first step.
    backoff = std::min(backoff * 2, opts_.timings.backoff_max);
    report_failure(reason, delay);
    if (!wait(delay)) return;
  }
}

}  // namespace qirova::acme
