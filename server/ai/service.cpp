/*
 * Builds one assistant service from stored settings, reconfigures it in place, and swaps it in or
 * out of a holder while other threads keep using it. A reload request is counted, picked up by the
 * holder's worker thread, and turned by decide into a kept, new or absent service. ReloadOrInit
 * then publishes that result and sends the events that follow from it. Reloads are serialised by
 * one mutex, while readers take brief locks to copy shared pointers, so slow work such as building
 * a client doesn't block them.
 */
#include "ai/service.h"

#include <boost/json.hpp>

#include "ai/shell.h"
#include "common/encoding.h"
#include "common/log.h"
#include "ws/hub.h"

namespace qirova::ai {
namespace json = boost::json;
namespace {

// Guards both process-wide hooks below. They are copied out under this lock and called after it is
// released.
std::mutex g_fn_mu;
Service::TurnFn g_turn;
ToolInstaller g_tools;

}  // namespace

void Service::SetTurnRunner(TurnFn fn) {
  std::lock_guard lk(g_fn_mu);
  g_turn = std::move(fn);
}

void SetServerToolInstaller(ToolInstaller fn) {
  std::lock_guard lk(g_fn_mu);
  g_tools = std::move(fn);
}

// cfg is copied rather than moved into cfg_, because limiter_ is initialised later from the same
// pointer.
Service::Service(ConfigPtr cfg, std::unique_ptr<BotManager> bot, ClientPtr client, ServiceInputs in)
    : cfg_(cfg),
      client_(std::move(client)),
      bot_(std::move(bot)),
      limiter_(cfg->RateLimitPerMin, cfg->MaxTokensPerDay),
      in_(std::move(in)) {}

ConfigPtr Service::Config() const {
  std::lock_guard lk(swap_mu_);
  return cfg_;
}

ClientPtr Service::Client() const {
  std::lock_guard lk(swap_mu_);
  return client_;
}

// The runner is called on a copy, outside the lock, so it may take its time or even call
// SetTurnRunner without deadlocking.
void Service::HandleDM(const std::string& sender, const std::string& dm_id, int64_t message_id,
                       const std::string& content) {
  TurnFn fn;
  {
    std::lock_guard lk(g_fn_mu);
    fn = g_turn;
  }
  if (fn) fn(*this, sender, dm_id, message_id, content);
}

// The exchange leaves the queue empty, so an action taken here can't run again on the next reload.
std::vector<std::function<void()>> Service::takeDeferred() { return std::exchange(deferred_, {}); }

// Compares the old and new settings and touches only what differs. Building the client comes first
// because it is the one step that returns an error, at which point nothing has been changed yet.
Status Service::reloadConfig(ConfigPtr next) {
  ConfigPtr old = Config();
  const bool new_client = old->Provider != next->Provider ||
                          old->GetProviderKey(old->Provider) != next->GetProviderKey(next->Provider) ||
                          (next->Provider == "openrouter" &&
                           (old->OpenRouterReasoning != next->OpenRouterReasoning ||
                            old->OpenRouterDataCollection != next->OpenRouterDataCollection));
  if (new_client) {
    if (next->HasAPIKey()) {
      auto c = NewLLMClient(*next, next->Provider);
      if (!c) {
        log::error("AI: Failed to create new LLM client during reload: " + c.error().text);
        return fail(c.error().text);
      }
      {
        std::lock_guard lk(swap_mu_);
        client_ = *c;
      }
      log::info("AI: Switched to provider " + str::quoted(next->Provider) + " with model " + str::quoted(next->Model));
    } else {
      log::warn("AI: Warning \u2014 no API key for provider " + str::quoted(next->Provider) + " after reload");
    }
  } else if (old->Model != next->Model) {
    log::info("AI: Model changed to " + str::quoted(next->Model));
  }
  if (old->RateLimitPerMin != next->RateLimitPerMin || old->MaxTokensPerDay != next->MaxTokensPerDay) {
    limiter_.UpdateLimits(next->RateLimitPerMin, next->MaxTokensPerDay);
    log::info("AI: Rate limits updated \u2014 " + std::to_string(next->RateLimitPerMin) + "/min, " +
              std::to_string(next->MaxTokensPerDay) + " tokens/day");
  }
  if (old->BotUsername != next->BotUsername) {
    if (auto st = bot_->UpdateName(next->BotUsername); !st) {
      log::error("AI: Failed to update bot name: " + st.error().message);
    } else if (in_.broadcast) {
      // Everything is captured by value because the action runs after this method has returned.
      deferred_.push_back([b = in_.broadcast, id = bot_->BotID(), name = next->BotUsername] {
        b("USER_UPDATE", json::object{{"id", id}, {"username", name}, {"nickname", name}});
      });
    }
  }
  if (!old->BashEnabled && next->BashEnabled) {
    RegisterBashTool(registry_, *next);
    warnFileReadersInWhitelist(*next);
    log::info("AI: Bash tool enabled");
  } else if (old->BashEnabled && !next->BashEnabled) {
    registry_.Unregister("bash_execute");
    log::info("AI: Bash tool disabled");
  } else if (next->BashEnabled && bashSettingsChanged(*old, *next)) {
    registry_.Unregister("bash_execute");
    RegisterBashTool(registry_, *next);
    warnFileReadersInWhitelist(*next);
    log::info("AI: Bash tool config updated");
  }
  {
    // cfg_ is replaced last, so after a failed client build the next reload still compares against
    // the old settings and tries the build again.
    std::lock_guard lk(swap_mu_);
    cfg_ = std::move(next);
  }
  log::info("AI: Configuration reloaded successfully");
  return {};
}

// Returns null when the key is missing, the bot user can't be set up or the client can't be built.
ServicePtr initWithConfig(ConfigPtr cfg, const ServiceInputs& in) {
  if (!cfg->HasAPIKey()) {
    log::warn("AI: Enabled but no API key for provider " + str::quoted(cfg->Provider) + " \u2014 AI will not respond");
    return nullptr;
  }
  auto bot = std::make_unique<BotManager>(*in.db, cfg->BotUsername);
  auto id = bot->EnsureBotUser();
  if (!id) {
    log::error("AI: Failed to create bot user: " + id.error().message);
    return nullptr;
  }
  log::info("AI: Bot user ready (ID: " + *id + ")");
  auto client = NewLLMClient(*cfg, cfg->Provider);
  if (!client) {
    log::error("AI: Failed to create LLM client: " + client.error().text);
    return nullptr;
  }
  log::info("AI: Using provider " + str::quoted(cfg->Provider) + " with model " + str::quoted(cfg->Model));
  auto s = std::make_shared<Service>(cfg, std::move(bot), *client, in);
  ToolInstaller tools;
  {
    std::lock_guard lk(g_fn_mu);
    tools = g_tools;
  }
  // The installer fills this service's registry once, so one set later reaches only services built
  // after that.
  if (tools) tools(s->Registry(), in.data_dir);
  RegisterBashTool(s->Registry(), *cfg);
  warnFileReadersInWhitelist(*cfg);
  log::info("AI: Registered " + std::to_string(s->Registry().size()) + " tools");
  log::info("AI: Service initialized successfully");
  return s;
}

ServicePtr Init(const ServiceInputs& in) {
  ConfigPtr cfg = LoadAIConfigFromDB(*in.db, in.box);
  if (!cfg->Enabled) {
    log::info("AI: Disabled (enable via admin panel)");
    return nullptr;
  }
  return initWithConfig(cfg, in);
}

// ---- holder ---------------------------------------------------------------------

ServiceHolder::ServiceHolder(ServiceInputs in) : in_(std::move(in)) {
  // Started in the constructor body, when every member the loop uses has been initialised.
  worker_ = std::thread([this] { reloadLoop(); });
}

// Joining here is required: destroying a std::thread that is still joinable terminates the
// process.
ServiceHolder::~ServiceHolder() { Stop(); }

// The returned pointer keeps the service alive for its caller even if a reload replaces it
// meanwhile.
ServicePtr ServiceHolder::Get() const {
  std::shared_lock lk(mu_);
  return service_;
}

void ServiceHolder::Set(ServicePtr s) {
  std::unique_lock lk(mu_);
  service_ = std::move(s);
}

std::vector<ToolMetaInfo> ServiceHolder::GetToolMeta() const {
  auto s = Get();
  std::vector<ToolMetaInfo> out;
  if (!s) return out;
  for (auto& m : s->Registry().GetAllToolMeta()) out.push_back({m.Name, m.Description});
  return out;
}

std::optional<std::string> ServiceHolder::RunningBotID() const {
  auto s = Get();
  if (!s) return std::nullopt;
  std::string id = s->BotID();
  if (id.empty()) return std::nullopt;
  return id;
}

// The decision, under reload_mu_ alone: the gateway keeps reading the old service
// while bot work and client building run; only the swap takes mu_.
Status ServiceHolder::decide(ServicePtr& next, bool& replaced) {
  ConfigPtr cfg = LoadAIConfigFromDB(*in_.db, in_.box);
  ServicePtr cur = Get();
  // By default the current service stays. A reconfiguration happens in place, so replaced remains
  // false even when it fails.
  next = cur;
  replaced = false;
  if (cfg->Enabled && cur) {
    if (cfg->HasAPIKey()) return cur->reloadConfig(cfg);
    log::warn("AI: No API key for provider " + str::quoted(cfg->Provider) + " \u2014 AI service stopped until one is saved");
    next = nullptr;
    replaced = true;
  } else if (cfg->Enabled) {
    log::info("AI: Enabling AI service via runtime config change");
    next = initWithConfig(cfg, in_);
    if (next) replaced = true;
    else log::error("AI: Failed to initialize service (check API key)");
  } else if (cur) {
    log::info("AI: Disabling AI service");
    next = nullptr;
    replaced = true;
  }
  return {};
}

Status ServiceHolder::ReloadOrInit() {
  std::lock_guard reload(reload_mu_);
  // Holding the old service here also means Set doesn't destroy it while mu_ is locked.
  ServicePtr before = Get();
  const std::string old_bot = before ? before->BotID() : "";
  ServicePtr next;
  bool replaced = false;
  Status result = decide(next, replaced);
  if (replaced) Set(next);
  std::vector<std::function<void()>> deferred;
  if (next) deferred = next->takeDeferred();
  const std::string new_bot = next ? next->BotID() : "";
  // mu_ is free by now but reload_mu_ is still held, so a broadcast callback must not call
  // ReloadOrInit; RequestReload is fine.
  for (auto& d : deferred) d();
  if (in_.broadcast) {
    // Presence follows the change in bot id: from "b1" to empty sends leave, from empty to "b1"
    // sends join, and "b1" to "b1", as in a rename, sends neither.
    if (!old_bot.empty() && new_bot.empty())
      in_.broadcast("PRESENCE_UPDATE", ws::PresencePayload(*in_.db, old_bot, "leave"));
    else if (old_bot.empty() && !new_bot.empty())
      in_.broadcast("PRESENCE_UPDATE", ws::PresencePayload(*in_.db, new_bot, "join"));
  }
  return result;
}

void ServiceHolder::RequestReload() {
  {
    std::lock_guard lk(q_mu_);
    if (stopping_) return;
    ++pending_;
  }
  q_cv_.notify_one();
}

void ServiceHolder::reloadLoop() {
  for (;;) {
    {
      std::unique_lock lk(q_mu_);
      q_cv_.wait(lk, [&] { return pending_ > 0 || stopping_; });
      // Waking with nothing pending can only mean that Stop was called.
      if (pending_ == 0) return;
      // The queue lock is dropped before the reload runs, so RequestReload never waits for one.
      // Three requests give three runs, each reading the settings afresh.
      --pending_;
    }
    (void)ReloadOrInit();
  }
}

// Clearing the count drops reloads that haven't started, while one in progress finishes before
// join returns. A repeated call finds the thread no longer joinable and does nothing more. It must
// not run on the worker itself, which can't join itself.
void ServiceHolder::Stop() {
  {
    std::lock_guard lk(q_mu_);
    stopping_ = true;
    pending_ = 0;
  }
  q_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

}  // namespace qirova::ai
