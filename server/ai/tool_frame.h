#pragma once
// Inside the server tools: the one tool type they are all made of, the schema
// helpers, and the way a refused shared operation reaches the model.
#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "admin/service.h"
#include "ai/server_tools.h"
#include "ai/tools.h"
#include "common/timeutil.h"
#include "db/sqlite.h"

namespace qirova::ai::frame {

inline boost::json::value schema(boost::json::object props, boost::json::array required = {}) {
  boost::json::object s{{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}
inline boost::json::object prop(std::string_view type, std::string_view description) {
  return boost::json::object{{"type", type}, {"description", description}};
}
inline std::string secsOf(std::string_view stored) { return time::format_rfc3339(db::parse_time(stored)); }

// A tool: name, description, schema, an optional rights test and the body.
class FrameTool : public Tool {
 public:
  using Body = std::function<std::string(const ToolContext&, const boost::json::object&)>;
  FrameTool(std::string name, std::string description, boost::json::value params, Body body,
            std::function<bool(const perm::Resolved&)> allowed = {})
      : name_(std::move(name)), description_(std::move(description)), params_(std::move(params)),
        body_(std::move(body)), allowed_(std::move(allowed)) {}
  std::string Description() const override { return description_; }
  Result<std::string> Execute(const ToolContext& ctx, const std::string& args) const override {
    return body_(ctx, readArgs(args));
  }
  std::string Name() const override { return name_; }
  const boost::json::value& Parameters() const override { return params_; }
  bool AllowedFor(const perm::Resolved& p) const override { return !allowed_ || allowed_(p); }

 private:
  std::string name_, description_;
  boost::json::value params_;
  Body body_;
  std::function<bool(const perm::Resolved&)> allowed_;
};

// The asker as the shared operations know him: his rights, the bot as the audit actor,
// the asker named in the details, no client address.
admin::Actor ToolActor(const ToolContext& ctx);
// A refusal's text; a store failure also carries the store's own text after ": ".
std::string RefusalText(const admin::Refusal& r);

// Members present with the right type; absent otherwise (nullable arguments).
std::optional<std::string> optText(const boost::json::object& a, std::string_view key);
std::optional<int64_t> optInt(const boost::json::object& a, std::string_view key);
std::optional<bool> optBool(const boost::json::object& a, std::string_view key);

void RegisterChannelTools(ToolRegistry& reg, const ServerToolDeps& deps);
void RegisterAdminTools(ToolRegistry& reg, const ServerToolDeps& deps, const std::string& data_dir);

}  // namespace qirova::ai::frame
