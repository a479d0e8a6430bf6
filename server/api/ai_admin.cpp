/*
 * Serves the administration of AI providers, tools and usage. The two provider routes read a
 * provider and an optional key from the body, settle on the key to use and then call out through
 * functions supplied in the deps. The tool routes keep the switched-off tools as one
 * comma-separated server setting, guarded by a mutex shared by all writers. Handlers hold their
 * own copy of the deps, so what these point to must outlive the routes.
 */
#include "api/ai_admin.h"

#include <boost/json.hpp>

#include <mutex>
#include <set>

#include "audit/audit.h"
#include "common/encoding.h"
#include "db/schema_accounts.h"
#include "http/outbound_slots.h"
#include "perm/gate.h"
#include "perm/perm.h"

namespace qirova::api {
namespace json = boost::json;
namespace {

// Maps a provider to the server setting that holds its key. The table also decides which providers
// the model list accepts, so a new one has to be added here.
constexpr std::pair<std::string_view, std::string_view> kProviderKeySettings[] = {
    {"anthropic", "ai_api_key"}, {"openai", "ai_openai_key"}, {"gemini", "ai_gemini_key"},
    {"openrouter", "ai_openrouter_key"}};

// An empty result means that the provider is not in the table. The views point at constants, so
// they stay valid after the return.
std::string_view keySetting(std::string_view provider) {
  for (auto [p, s] : kProviderKeySettings)
    if (p == provider) return s;
  return {};
}

// The string members of a JSON object body; nullopt when the body is no object.
std::optional<json::object> bodyObject(http::Ctx& ctx) {
  // The whole object is returned, members of other types included; member() does the filtering by
  // type.
  auto v = ctx.body_json();
  if (!v || !v->is_object()) return std::nullopt;
  return v->get_object();
}

// A missing member and one that is not a string both give "", so handlers need to test for empty
// only.
std::string member(const json::object& o, std::string_view k) {
  const json::value* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

json::array modelsJson(const std::vector<AIModelInfo>& list) {
  json::array out;
  for (const auto& m : list) {
    json::object o{{"id", m.ID}, {"name", m.Name}};
    // A length of 0 is left out of the reply and not sent as a number.
    if (m.ContextLength != 0) o["context_length"] = m.ContextLength;
    out.push_back(std::move(o));
  }
  return out;
}

// Faults in the request answer 400, whereas a missing key or a failed provider call answers 200
// with success false and the reason in "error".
http::HandlerFn ListAIModelsHandler(AIAdminDeps deps) {
  return [deps](http::Ctx& ctx) {
    auto b = bodyObject(ctx);
    std::string provider = b ? member(*b, "provider") : "";
    if (provider.empty()) return ctx.error(400, "BAD_REQUEST", "provider is required");
    if (keySetting(provider).empty())
      return ctx.error(400, "BAD_REQUEST", "unknown provider", json::object{{"provider", provider}});
    // Dereferencing the body is fine from here on: without one the provider would be empty, and
    // the handler would have returned above.
    std::string key = resolveAIKey(deps, provider, member(*b, "api_key"));
    std::string def = deps.default_model_for(provider);
    // Gives the outcomes below one shape: models and default_model are sent on failure too, and
    // error is added only then.
    auto answer = [&](bool ok, std::string error, json::array models) {
      json::object o{{"success", ok}};
      if (!ok) o["error"] = std::move(error);
      o["models"] = std::move(models);
      o["default_model"] = def;
      ctx.json(200, o);
    };
    // openrouter may be asked for its list without a key; for the other providers the handler
    // stops before any outbound call.
    if (key.empty() && provider != "openrouter") return answer(false, "no API key saved for this provider", {});
    auto list = deps.list_models(provider, key);
    if (!list) return answer(false, list.error(), {});
    answer(true, "", modelsJson(*list));
  };
}

// Unlike the model list, this needs a key for every provider, openrouter included, and does not
// check the provider against the table.
http::HandlerFn TestAIConnectionHandler(AIAdminDeps deps) {
  return [deps](http::Ctx& ctx) {
    auto b = bodyObject(ctx);
    std::string provider = b ? member(*b, "provider") : "";
    if (provider.empty()) return ctx.error(400, "BAD_REQUEST", "provider is required");
    std::string key = resolveAIKey(deps, provider, member(*b, "api_key"));
    if (key.empty()) return ctx.error(400, "BAD_REQUEST", "api_key is required (none saved for this provider)");
    auto err = deps.test_connection(provider, key, member(*b, "model"));
    // The call returns an optional error text, so an empty optional means that the connection
    // worked.
    if (err) return ctx.json(200, json::object{{"success", false}, {"error", *err}});
    ctx.json(200, json::object{{"success", true}});
  };
}


// The switched-off tools; a read failure or a missing row: none.
std::set<std::string> loadDisabledToolSet(db::Db& db) {
  std::set<std::string> out;
  // Two different cases: the first test is a failed read, the second a setting that has no row.
  auto v = db::get_server_setting(db, "ai_disabled_tools");
  if (!v || !*v) return out;
  // Blanks and empty pieces are dropped, so "a, ,b" gives a and b.
  for (auto piece : str::split(**v, ',')) {
    auto t = str::trim(piece);
    if (!t.empty()) out.emplace(t);
  }
  return out;
}

http::HandlerFn GetAIToolsHandler(AIAdminDeps deps) {
  return [deps](http::Ctx& ctx) {
    // Only switched-off tools are stored, so a tool that was never touched is reported as enabled.
    auto off = loadDisabledToolSet(*deps.db);
    json::array tools;
    for (const auto& t : deps.tool_meta ? deps.tool_meta() : std::vector<AIToolMeta>{})
      tools.push_back(json::object{{"name", t.Name}, {"description", t.Description}, {"enabled", !off.count(t.Name)}});
    ctx.json(200, json::object{{"tools", std::move(tools)}});
  };
}

// One writer at a time: each switch reads, changes and writes back the whole list.
std::mutex g_tools_mu;

http::HandlerFn UpdateAIToolHandler(AIAdminDeps deps) {
  return [deps](http::Ctx& ctx) {
    auto b = bodyObject(ctx);
    std::string name = b ? member(*b, "name") : "";
    if (name.empty()) return ctx.error(400, "BAD_REQUEST", "name is required");
    const json::value* en = b->if_contains("enabled");
    // A missing or non-boolean "enabled" counts as false and switches the tool off.
    const bool enabled = en && en->is_bool() && en->get_bool();
    // This tool needs the administrator permission on top of the route's own gate, for switching
    // off as well as on.
    if (name == "bash_execute" && !perm::requirePerm(ctx, perm::kAdministrator)) return;
    {
      // The lock is held from the read to the write. Otherwise two requests could start from the
      // same list, and the later write would undo the earlier switch.
      std::lock_guard lk(g_tools_mu);
      auto off = loadDisabledToolSet(*deps.db);
      if (enabled) off.erase(name);
      else off.insert(name);
      std::string text;
      // The set is sorted, so the same choice always gives the same text, for example "a,b". With
      // nothing switched off the text is empty and loads back as an empty set.
      for (const auto& n : off) text += (text.empty() ? "" : ",") + n;
      if (!db::put_server_setting(*deps.db, "ai_disabled_tools", text))
        return ctx.error(500, "INTERNAL_ERROR", "Failed to save tool settings");
    }
    (void)audit::write_audit_log(*deps.db, ctx.user_id, "update_ai_tools", "setting", name,
                                 enabled ? "enabled" : "disabled", ctx.client_ip);
    ctx.json(200, json::object{{"success", true}, {"name", name}, {"enabled", enabled}});
  };
}
}  // namespace

// A given key wins unless it is empty or contains "****"; then the stored key is used. With a
// stored key, "ab****yz" therefore resolves to the stored one. When nothing is stored or the
// provider is unknown, the given text comes back unchanged, asterisks included.
std::string resolveAIKey(const AIAdminDeps& deps, const std::string& provider, const std::string& given) {
  std::string_view setting = keySetting(provider);
  if (setting.empty()) return given;
  std::string stored = deps.stored_key ? deps.stored_key(std::string(setting)) : std::string();
  if (stored.empty()) return given;
  if (!given.empty() && given.find("****") == std::string::npos) return given;
  return stored;
}

void register_ai_admin_routes(http::Group& signed_in, const AIAdminDeps& deps) {
  // Builds a new gate per route, so the permission for the whole group is named in one place.
  auto gate = [] { return perm::RequirePermission(perm::kManageAI); };
  // The two routes that call a provider also take an outbound slot, listed after the permission
  // gate; the others work without one.
  signed_in.post("/admin/ai-models", gate(), http::OutboundSlot(), ListAIModelsHandler(deps));
  signed_in.post("/admin/ai-test-connection", gate(), http::OutboundSlot(), TestAIConnectionHandler(deps));
  signed_in.get("/admin/ai-tools", gate(), GetAIToolsHandler(deps));
  signed_in.patch("/admin/ai-tools", gate(), UpdateAIToolHandler(deps));
  signed_in.get("/admin/ai-tool-logs", gate(), GetAIToolLogsHandler(deps.db));
  signed_in.get("/admin/ai-usage/summary", gate(), GetAIUsageSummaryHandler(deps.db));
  signed_in.get("/admin/ai-usage/turns", gate(), ListAIUsageTurnsHandler(deps.db));
  signed_in.get("/admin/ai-usage/turns/:id", gate(), GetAIUsageTurnHandler(deps.db));
  signed_in.get("/admin/ai-usage/export", gate(), ExportAIUsageHandler(deps.db));
}

}  // namespace qirova::api
