#pragma once
// The assistant's administration routes (model lists, connection tests, tool switches
// and the tool-call log), all behind `manage_ai`. This area never includes the
// assistant's: start-up passes the few functions these routes need as values.
#include <boost/json/object.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

struct AIModelInfo {
  std::string ID, Name;
  int64_t ContextLength = 0;
};
struct AIToolMeta {
  std::string Name, Description;
};

// Provider, key, model -> error text (nullopt: success).
using AIConnectionTester = std::function<std::optional<std::string>(const std::string&, const std::string&, const std::string&)>;
// Provider, key -> the models, or the error text.
using AIModelLister = std::function<std::expected<std::vector<AIModelInfo>, std::string>(const std::string&, const std::string&)>;
using AIToolMetaGetter = std::function<std::vector<AIToolMeta>()>;

struct AIAdminDeps {
  db::Db* db = nullptr;
  std::function<std::string(const std::string&)> default_model_for;
  AIModelLister list_models;
  AIConnectionTester test_connection;
  AIToolMetaGetter tool_meta;
  // The stored key of one provider-key setting, opened; empty when missing or unreadable.
  std::function<std::string(const std::string& setting)> stored_key;
};

// The key a request uses: the given one, unless it is empty or a mask and a key is stored.
std::string resolveAIKey(const AIAdminDeps& deps, const std::string& provider, const std::string& given);

void register_ai_admin_routes(http::Group& signed_in, const AIAdminDeps& deps);

// Usage reads (ai_usage.cpp over aiusage/).
http::HandlerFn ListAIUsageTurnsHandler(db::Db* db);
http::HandlerFn GetAIUsageTurnHandler(db::Db* db);
http::HandlerFn GetAIToolLogsHandler(db::Db* db);
http::HandlerFn GetAIUsageSummaryHandler(db::Db* db);
http::HandlerFn ExportAIUsageHandler(db::Db* db);

}  // namespace qirova::api
