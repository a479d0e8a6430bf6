#pragma once
// The server-management tools offered to the model, and their shared frame: results
// as compact JSON, failures as {"error": text}, lenient argument reading, the rights
// rule, and the audit row of an assistant action (the bot as actor, the asker named).
#include <boost/json.hpp>
#include <string>

#include "admin/server_settings.h"
#include "ai/tools.h"
#include "channels/channel_ops.h"
#include "chat/service.h"
#include "db/sqlite.h"

namespace qirova::ai {

// What the tools' shared operations need of the process (start-up fills it).
struct ServerToolDeps {
  db::Db* db = nullptr;
  channels::ChannelDeps channels;  // the channel operations' collaborators (also the uploads folder)
  admin::SettingsDeps settings;    // the settings write, as the settings route builds it
  chat::Context chat;              // the message service (writer, cache) for channel posts
};

// Registers the server tools on a new registry (the service build calls it).
void RegisterServerTools(ToolRegistry& registry, const ServerToolDeps& deps, const std::string& data_dir);

std::string jsonResult(const boost::json::value& v);
std::string errorResult(std::string_view text);
// The argument object; members that are missing or of another type read as empty.
boost::json::object readArgs(const std::string& raw);
std::string argText(const boost::json::object& a, std::string_view key);
int64_t argInt(const boost::json::object& a, std::string_view key);
// Owner, `administrator`, or the key itself.
bool holds(const perm::Resolved& p, std::string_view key);
void writeAIAuditLog(db::Db& db, const ToolContext& ctx, std::string_view action, std::string_view target_type,
                     std::string_view target_id, std::string_view details);

}  // namespace qirova::ai
