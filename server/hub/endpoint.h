#pragma once
// GET /api/hub: the directory's signed probes, checked in a fixed order (credential,
// headers, key id, MAC, key budget, clock window, nonce), answered with the signed
// card. Memory is bounded: 10,000 addresses, 4 keys and 4,096 nonces at most.
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/timeutil.h"
#include "db/sqlite.h"
#include "http/router.h"
#include "hub/card.h"

namespace qirova::hub {

// A fixed window of 60 s per key, at most `max_keys` keys tracked.
class Limiter {
 public:
  Limiter(int limit, size_t max_keys) : limit_(limit), max_keys_(max_keys) {}
  bool allow(const std::string& key, time::TimePoint now);

 private:
  struct Window {
    time::TimePoint start;
    int n = 0;
  };
  std::mutex mu_;
  int limit_;
  size_t max_keys_;
  std::unordered_map<std::string, Window> windows_;
};

class NonceStore {
 public:
  enum class Check { New, Replay, Full };
  explicit NonceStore(size_t max = 4096) : max_(max) {}
  Check checkAndAdd(const std::string& nonce, int64_t expiry, int64_t now);

 private:
  std::mutex mu_;
  size_t max_;
  std::unordered_map<std::string, int64_t> expiry_;
};

class Endpoint {
 public:
  explicit Endpoint(CardSource src);
  std::function<time::TimePoint()> Now = [] { return time::now(); };
  void Handle(http::Ctx& ctx);

 private:
  void send(http::Ctx& ctx, int status, std::string body, const std::string& mac = {});
  void authFail(http::Ctx& ctx, time::TimePoint now);
  void serverError(http::Ctx& ctx, std::string_view message, const Error& err);
  std::shared_ptr<Limiter> keyBucketFor(const std::string& key_id);
  // The stored probe key with its pad blocks hashed once, kept until the key changes.
  std::shared_ptr<const crypto::HmacSha256Key> macKeyFor(const std::string& probe_key);
  void recordState(const std::string& key_id, const std::string& state, time::TimePoint now);

  CardSource src_;
  NonceStore nonces_;
  Limiter ip_bucket_{30, 10000};
  std::mutex bucket_mu_;
  std::shared_ptr<Limiter> key_bucket_;
  std::string key_bucket_id_;
  std::mutex mac_mu_;
  std::string mac_key_raw_;
  std::shared_ptr<const crypto::HmacSha256Key> mac_key_;
  std::mutex memo_mu_;
  struct Memo {
    std::string key_id, state;
    uint64_t gen = 0;
    time::TimePoint at{};
    bool set = false;
  } memo_;
};

// Mounts GET /hub on the public /api group: the fixed 404 when the link was switched
// off on this host at start-up (`disabled`, settled for the life of the process),
// otherwise the endpoint.
void Register(http::Group& pub, CardSource src, bool disabled);
http::HandlerFn HubDisabledHandler();

}  // namespace qirova::hub
