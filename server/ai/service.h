#pragma once
// The running assistant (one Service) and the holder the rest of the server sees: it
// builds, reconfigures or removes the service when an `ai_` setting is saved, and
// announces the bot's presence and renames.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/bot.h"
#include "ai/config.h"
#include "ai/gateway_view.h"
#include "ai/limiter.h"
#include "ai/llm.h"
#include "ai/tools.h"
#include "config/seal.h"
#include "db/sqlite.h"
#include "common/threads.h"

namespace qirova::worker {
class DBWorker;
}

namespace qirova::ai {

struct ToolMetaInfo {
  std::string Name, Description;
};

// What a service is built from; the holder keeps one and hands it to every service.
struct ServiceInputs {
  db::Db* db = nullptr;
  config::SecretBox* box = nullptr;
  worker::DBWorker* writer = nullptr;
  std::shared_ptr<HubInterface> hub;
  std::string data_dir;
  BroadcastFn broadcast;  // null: no presence events
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(ConfigPtr cfg, std::unique_ptr<BotManager> bot, ClientPtr client, ServiceInputs in);

  ConfigPtr Config() const;
  ClientPtr Client() const;
  BotManager& Bot() { return *bot_; }
  RateLimiter& Limiter() { return limiter_; }
  ToolRegistry& Registry() { return registry_; }
  const ServiceInputs& Inputs() const { return in_; }

  std::string BotID() const { return bot_->BotID(); }
  bool IsBotUser(std::string_view id) const { return bot_->IsBotUser(id); }
  // Starts the turn for a new direct message to the bot and returns at once.
  void HandleDM(const std::string& sender, const std::string& dm_id, int64_t message_id, const std::string& content);
  // The agent's entry; unset: messages are stored and not answered.
  using TurnFn = std::function<void(Service&, const std::string&, const std::string&, int64_t, const std::string&)>;
  static void SetTurnRunner(TurnFn fn);

  // Applies a new settings record to the running service; an error leaves it as it was.
  Status reloadConfig(ConfigPtr next);
  // Actions queued by a reconfiguration, run after the holder released its locks.
  std::vector<std::function<void()>> takeDeferred();

 private:
  mutable std::mutex swap_mu_;  // guards the two references swapped whole
  ConfigPtr cfg_;
  ClientPtr client_;
  std::unique_ptr<BotManager> bot_;
  RateLimiter limiter_;
  ToolRegistry registry_;
  ServiceInputs in_;
  std::vector<std::function<void()>> deferred_;
};
using ServicePtr = std::shared_ptr<Service>;

// Start-up's first service: none while disabled ("AI: Disabled (enable via admin panel)").
ServicePtr Init(const ServiceInputs& in);
ServicePtr initWithConfig(ConfigPtr cfg, const ServiceInputs& in);

// Tools registered on every new service (the server tools join here).
using ToolInstaller = std::function<void(ToolRegistry&, const std::string& data_dir)>;
void SetServerToolInstaller(ToolInstaller fn);

class ServiceHolder {
 public:
  explicit ServiceHolder(ServiceInputs in);
  ~ServiceHolder();

  ServicePtr Get() const;
  void Set(ServicePtr s);
  std::vector<ToolMetaInfo> GetToolMeta() const;
  // The bot's id while a service runs.
  std::optional<std::string> RunningBotID() const;
  // Re-reads the settings and starts, reconfigures or stops the service.
  Status ReloadOrInit();
  // One reload per call, run in order on the holder's own thread (the settings route's task).
  void RequestReload();
  // Ends the reload thread after the reloads already asked for; bounded by them.
  void Stop();

 private:
  Status decide(ServicePtr& next, bool& replaced);
  void reloadLoop();

  ServiceInputs in_;
  std::mutex reload_mu_;
  mutable std::shared_mutex mu_;
  ServicePtr service_;

  std::mutex q_mu_;
  std::condition_variable q_cv_;
  size_t pending_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace qirova::ai
