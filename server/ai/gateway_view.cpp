#include "ai/gateway_view.h"

#include "cache/message_cache.h"
#include "ws/hub.h"
#include "ws/session.h"

namespace qirova::ai {
namespace {

class SessionAIAdapter final : public SessionInterface {
 public:
  SessionAIAdapter(ws::SessionPtr s, cache::MessageCache* cache) : s_(std::move(s)), cache_(cache) {}
  std::string GetUserID() const override { return s_->UserID(); }
  void InvalidateCache(const std::string& channel_id) override {
    if (cache_) cache_->Invalidate(channel_id);
  }
  bool IsSubscribed(std::string_view topic) const override { return s_->IsSubscribed(topic); }
  bool TrySend(const ws::Frame& frame) override { return s_->TrySend(frame); }

 private:
  ws::SessionPtr s_;
  cache::MessageCache* cache_;
};

class HubAdapter final : public HubInterface {
 public:
  explicit HubAdapter(ws::Hub& hub) : hub_(hub) {}
  std::vector<SessionRef> GetAllSessions() const override { return wrap(hub_.GetAllSessions()); }
  std::vector<SessionRef> GetUserSessions(std::string_view user_id) const override {
    return wrap(hub_.GetUserSessions(user_id));
  }

 private:
  std::vector<SessionRef> wrap(std::vector<ws::SessionPtr> list) const {
    std::vector<SessionRef> out;
    out.reserve(list.size());
    for (auto& s : list) out.push_back(std::make_shared<SessionAIAdapter>(std::move(s), hub_.Cache()));
    return out;
  }
  ws::Hub& hub_;
};

}  // namespace

std::shared_ptr<HubInterface> HubAIAdapter(ws::Hub& hub) { return std::make_shared<HubAdapter>(hub); }

}  // namespace qirova::ai
