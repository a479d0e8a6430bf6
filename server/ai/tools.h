#pragma once
// The tools the model may call: the interface each implements, the context of one
// call, and the registry that offers them by the caller's rights and runs them.
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ai/config.h"
#include "ai/gateway_view.h"
#include "ai/llm.h"
#include "common/result.h"
#include "perm/perm.h"

namespace qirova::ai {

using BroadcastFn = std::function<void(std::string_view op, const boost::json::value& payload)>;

struct ToolContext {
  std::string UserID;
  perm::Resolved Perms;  // resolved again right before this call
  std::string BotID;
  ConfigPtr Config;
  BroadcastFn Broadcast;
  std::shared_ptr<HubInterface> Hub;
};

class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string Description() const = 0;
  // `args` is the model's raw JSON text; the tool decodes it leniently.
  virtual Result<std::string> Execute(const ToolContext& ctx, const std::string& args) const = 0;
  virtual std::string Name() const = 0;
  virtual const boost::json::value& Parameters() const = 0;
  // Tools open to every caller who may use the assistant answer true.
  virtual bool AllowedFor(const perm::Resolved&) const { return true; }
};

struct ToolMeta {
  std::string Name, Description;
};

using NameSet = std::set<std::string, std::less<>>;

class ToolRegistry {
 public:
  void Register(std::shared_ptr<const Tool> t);
  void Unregister(std::string_view name);
  std::shared_ptr<const Tool> Get(std::string_view name) const;
  std::vector<ToolMeta> GetAllToolMeta() const;
  std::vector<ToolDef> GetToolDefs(const perm::Resolved& perms, const NameSet& disabled) const;
  // A tool that throws is contained: its error is "internal error".
  Result<std::string> Execute(std::string_view name, const ToolContext& ctx, const std::string& args,
                              const NameSet& disabled) const;
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Tool>, std::less<>> tools_;
};

// "a, b,,c" -> {a, b, c}.
NameSet ParseDisabledTools(std::string_view text);

}  // namespace qirova::ai
