/*
 * Answers the directory's probes for this server's card and holds the budgets and memory behind
 * them. Handle reads the clock once and passes that time down, so cache, limiters, skew check and
 * nonces agree on it. Checks that fail leave early with a short body; only the clock-skew and full
 * answers carry a MAC. Limiters, nonces, the prepared key and the last-state memo each have their
 * own mutex, so requests can share the one Endpoint that Register makes.
 */
#include "hub/endpoint.h"

#include "common/crypto.h"
#include "common/log.h"
#include "db/record.h"
#include "http/redact.h"

namespace qirova::hub {
namespace {

constexpr auto kWindow = std::chrono::seconds(60);
constexpr int64_t kSkew = 900;

void not_found(http::Ctx& ctx) {
  ctx.res.headers.set("Cache-Control", "no-store");
  ctx.json_raw(404, R"({"error":{"code":"NOT_FOUND","message":"Not found","details":{}}})");
}

}  // namespace

bool Limiter::allow(const std::string& key, time::TimePoint now) {
  std::lock_guard lk(mu_);
  // Half-open: an age of 59 s counts, 60 s starts a new window, and so does a negative age after
  // the clock went back.
  auto in_window = [&](const Window& w) { return now - w.start >= std::chrono::nanoseconds(0) && now - w.start < kWindow; };
  if (auto it = windows_.find(key); it != windows_.end()) {
    if (in_window(it->second)) {
      if (it->second.n >= limit_) return false;
      ++it->second.n;
      return true;
    }
    it->second = Window{now, 1};
    return true;
  }
  // Expired windows are swept only when the table is full; if none can go, a new key is refused
  // while known keys keep working.
  if (windows_.size() >= max_keys_) {
    std::erase_if(windows_, [&](const auto& kv) { return now - kv.second.start >= kWindow; });
    if (windows_.size() >= max_keys_) return false;
  }
  windows_.emplace(key, Window{now, 1});
  return true;
}

NonceStore::Check NonceStore::checkAndAdd(const std::string& nonce, int64_t expiry, int64_t now) {
  std::lock_guard lk(mu_);
  // The expiry second itself still counts as a replay, matching the inclusive skew check in
  // Handle. A probe stamped 900 s ahead is therefore remembered for 1800 s.
  if (auto it = expiry_.find(nonce); it != expiry_.end() && it->second >= now) return Check::Replay;
  if (expiry_.size() >= max_) {
    std::erase_if(expiry_, [&](const auto& kv) { return kv.second < now; });
    if (expiry_.size() >= max_ && !expiry_.contains(nonce)) return Check::Full;
  }
  expiry_[nonce] = expiry;
  return Check::New;
}

Endpoint::Endpoint(CardSource src) : src_(std::move(src)) {}

void Endpoint::send(http::Ctx& ctx, int status, std::string body, const std::string& mac) {
  if (!mac.empty()) ctx.res.headers.set("X-QiroHub-Mac", mac);
  ctx.json_raw(status, std::move(body));
}

void Endpoint::authFail(http::Ctx& ctx, time::TimePoint now) {
  // Only failures spend the address budget, so a correctly signed probe passes from an address
  // that has used it up.
  if (ip_bucket_.allow(ctx.client_ip, now)) return send(ctx, 200, std::string(kBodyAuthRequired));
  send(ctx, 429, std::string(kBodyRateLimited));
}

void Endpoint::serverError(http::Ctx& ctx, std::string_view message, const Error& err) {
  http::LogWithReq(&ctx, log::Level::Error, message, log::Attr{"err", err.message});
  send(ctx, 500, std::string(kBodyError));
}

std::shared_ptr<Limiter> Endpoint::keyBucketFor(const std::string& key_id) {
  std::lock_guard lk(bucket_mu_);
  // A new key id brings a new Limiter, so rotation restarts the budget. A request still holding
  // the old one keeps it alive through its shared_ptr.
  if (!key_bucket_ || key_bucket_id_ != key_id) {
    key_bucket_ = std::make_shared<Limiter>(60, 4);
    key_bucket_id_ = key_id;
  }
  return key_bucket_;
}

std::shared_ptr<const crypto::HmacSha256Key> Endpoint::macKeyFor(const std::string& probe_key) {
  std::lock_guard lk(mac_mu_);
  if (!mac_key_ || mac_key_raw_.size() != probe_key.size() || !crypto::equal_ct(mac_key_raw_, probe_key)) {
    mac_key_ = std::make_shared<const crypto::HmacSha256Key>(probe_key);
    mac_key_raw_ = probe_key;
  }
  return mac_key_;
}

void Endpoint::recordState(const std::string& key_id, const std::string& state, time::TimePoint now) {
  std::lock_guard lk(memo_mu_);
  // Read before the write: an invalidation during the UPDATE leaves an old generation in the memo,
  // and the next probe writes again.
  uint64_t gen = cacheGen();
  auto age = now - memo_.at;
  if (memo_.set && memo_.key_id == key_id && memo_.state == state && memo_.gen == gen &&
      age >= std::chrono::nanoseconds(0) && age < std::chrono::hours(1))
    return;
  // The key_id condition keeps a probe checked against an old key from marking the row after a
  // rotation.
  auto r = src_.db->exec("UPDATE hub_credentials SET last_read_at = ?, last_state = ? WHERE id = 1 AND key_id = ?",
                         db::time_text(now), state, key_id);
  // The memo stays unset on failure, so the next probe retries; the current one is still answered.
  if (!r) {
    log::warn("qirohub: record state", {log::Attr{"err", r.error().message}});
    return;
  }
  memo_ = Memo{key_id, state, gen, now, true};
}

void Endpoint::Handle(http::Ctx& ctx) {
  ctx.res.headers.set("Cache-Control", "no-store");
  auto now = Now();
  int64_t now_unix = time::unix_seconds(now);
  auto cred = cachedCredential(*src_.db, now);
  if (!cred) return serverError(ctx, "qirohub: load credential", cred.error());
  if (!*cred || !(*cred)->enabled) return send(ctx, 200, std::string(kBodyDisabled));
  CredentialPtr held = *cred;  // keeps the record alive for this probe
  const Credential& c = *held;
  auto req = ParseRequest(ctx.req.headers);
  if (!req) return authFail(ctx, now);
  if (req->key_id.size() != c.key_id.size() || !crypto::equal_ct(req->key_id, c.key_id))
    return send(ctx, 200, MarshalKeyMismatch(c.key_id));
  auto key = macKeyFor(c.probe_key.bytes);
  const crypto::HmacSha256Key& probe_key = *key;
  if (!VerifyReqMAC(probe_key, *req)) return authFail(ctx, now);
  // Counted only after the MAC holds, so unsigned traffic cannot use up the key's 60 probes a
  // minute.
  if (!keyBucketFor(c.key_id)->allow(c.key_id, now)) return send(ctx, 429, std::string(kBodyRateLimited));
  if (now_unix - req->ts < -kSkew || now_unix - req->ts > kSkew) {
    std::string body = MarshalClockSkew(c.key_id, now_unix);
    std::string m = RespMAC(probe_key, *req, body);
    return send(ctx, 200, std::move(body), m);
  }
  // Expires at the last second the skew check would accept this timestamp.
  switch (nonces_.checkAndAdd(req->nonce, req->ts + kSkew, now_unix)) {
    case NonceStore::Check::Replay: return authFail(ctx, now);
    case NonceStore::Check::Full: return send(ctx, 429, std::string(kBodyRateLimited));
    case NonceStore::Check::New: break;
  }
  recordState(c.key_id, req->state, now);
  auto card = cachedServer(now, [&] { return buildServer(src_, c); });
  if (!card) return serverError(ctx, "qirohub: build server object", card.error());
  std::string host = ctx.req.host.size() <= 300 ? ctx.req.host : std::string();
  auto body = MarshalOK(c.key_id, now_unix, host, **card);
  if (!body) return serverError(ctx, "qirohub: marshal", body.error());
  // The MAC covers the exact body bytes, so it is taken before the body is moved away.
  std::string m = RespMAC(probe_key, *req, *body);
  send(ctx, 200, std::move(*body), m);
}

http::HandlerFn HubDisabledHandler() {
  return [](http::Ctx& ctx) { not_found(ctx); };
}

void Register(http::Group& pub, CardSource src, bool disabled) {
  if (disabled) {
    pub.get_inline("/hub", HubDisabledHandler());
    return;
  }
  // Shared by the handler for the life of the route; budgets and nonces start empty with each
  // process.
  auto ep = std::make_shared<Endpoint>(std::move(src));
  pub.get("/hub", [ep](http::Ctx& ctx) { ep->Handle(ctx); });
}

}  // namespace qirova::hub
