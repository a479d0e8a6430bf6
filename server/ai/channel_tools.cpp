// The assistant's channel-changing tools: thin adapters over the channel operations
// (channels/channel_ops.h) run with the asker's rights, the bot named in the audit row.
#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "ai/tool_frame.h"
#include "channels/channel_ops.h"
#include "common/encoding.h"
#include "common/log.h"
#include "db/channel_types.h"
#include "db/record.h"

namespace qirova::ai::frame {
namespace json = boost::json;
namespace {

// Builds the lists shown in the create_channel description and in its refusals: {"a", "b"} becomes
// "a, b", and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

json::array enumOf(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// Decimal nanoseconds since the epoch, strictly increasing within the process, so
// two channels made in the same instant never share an id.
std::string generateID() {
  static std::mutex mu;
  static int64_t last = 0;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The clock is read before the lock is taken, so a thread can arrive here with an older time
  // than the one last used. Taking the larger of now and last + 1 covers that: with last = 1000, a
  // now of 1000 or 990 gives 1001, while 1500 gives 1500. Both the comparison and the write to
  // last need the lock.
  std::lock_guard lock(mu);
  last = std::max(now, last + 1);
  return std::to_string(last);
}

// The channel a changing tool names. Several channels of one name are refused rather
// than guessed at: the first id in text order may not be the one the asker meant.
std::variant<db::Channel, std::string> channelForChange(db::Db& db, const std::string& name) {
  // Two rows are enough to tell a unique name from a shared one, so the query stops there. A
  // failed query and a missing channel give the asker the same answer. The string alternative of
  // the result is a finished tool result that callers return as it stands.
  auto rows = db::select<db::Channel>(db, "WHERE name = ? ORDER BY id LIMIT 2", name);
  if (!rows || rows->empty()) return errorResult("Channel not found");
  if (rows->size() > 1) return errorResult(fmt::format("Several channels are named \"{}\"; rename one first", name));
  return std::move(rows->front());
}

// Copies the arguments into a request and leaves the checking to channels::CreateChannel, which
// runs as the actor made from the tool context. A missing is_private means a public channel.
std::string createChannel(const ServerToolDeps& d, const ToolContext& ctx, const json::object& a) {
  channels::NewChannel req;
  req.id = generateID();
  req.name = argText(a, "name");
  req.type = argText(a, "type");
  req.subtype = argText(a, "subtype");
  req.config = argText(a, "config");
  req.group_id = argText(a, "group_id");
  req.is_private = optBool(a, "is_private").value_or(false);
  auto c = channels::CreateChannel(d.channels, ToolActor(ctx), std::move(req));
  if (!c) {
    const auto& r = c.error();
    // Two refusals are recognised by comparing the message with the constants of the channel
    // operations, and get the valid values added so that the model can correct its next call.
    // Other refusals pass through RefusalText unchanged.
    if (r.message == channels::kInvalidChannelType)
      return errorResult("Invalid channel type; valid: " + joined(db::all_channel_type_strings()));
    if (r.message == channels::kInvalidMultiSubtype)
      return errorResult("Invalid multi-function subtype; valid: " + joined(db::all_multi_subtype_strings()));
    return errorResult(RefusalText(r));
  }
  return jsonResult(json::object{{"success", true},
                                 {"channel", json::object{{"id", c->id}, {"name", c->name}, {"type", c->type}}}});
}

// Finds the channel by its current name, collects the arguments that were given into a
// ChannelChange and hands both to channels::UpdateChannel. The answer carries the name from the
// returned record, so after a rename it shows the new one.
std::string updateChannel(const ServerToolDeps& d, const ToolContext& ctx, const json::object& a) {
  auto found = channelForChange(*d.db, argText(a, "channel_name"));
  if (auto* err = std::get_if<std::string>(&found)) return *err;
  // A reference into found, which therefore has to stay alive and unmoved until the operation is
  // done.
  const db::Channel& ch = std::get<db::Channel>(found);
  channels::ChannelChange change;
  // An empty new_name counts as no rename. The fields below use the opt readers instead, so that a
  // value such as false, 0 or an empty group_id, which clears the group, can be told from an
  // argument that was left out.
  if (std::string n = argText(a, "new_name"); !n.empty()) change.name = std::move(n);
  change.retention_limit = optInt(a, "retention_limit");
  change.group_id = optText(a, "group_id");
  change.is_private = optBool(a, "is_private");
  change.config = optText(a, "config");
  // Nothing to change: nothing is written, pushed or audited.
  if (change.empty()) return jsonResult(json::object{{"success", true}, {"channel", ch.name}});
  auto rec = channels::UpdateChannel(d.channels, ToolActor(ctx), ch, change);
  if (!rec) {
    if (rec.error().message == channels::kChannelNameRule) return errorResult("Name must be max 20 characters");
    return errorResult(RefusalText(rec.error()));
  }
  return jsonResult(json::object{{"success", true}, {"channel", rec->name}});
}

// Looks the channel up under the same rule as updateChannel, so a name shared by several channels
// deletes none of them. The row was copied out of the database first, which is why its name and id
// can still be logged and returned after the deletion.
std::string deleteChannel(const ServerToolDeps& d, const ToolContext& ctx, const json::object& a) {
  auto found = channelForChange(*d.db, argText(a, "channel_name"));
  if (auto* err = std::get_if<std::string>(&found)) return *err;
  const db::Channel& ch = std::get<db::Channel>(found);
  auto r = channels::DeleteChannel(d.channels, ToolActor(ctx), ch);
  if (!r) return errorResult(RefusalText(r.error()));
  log::info(fmt::format("AI: delete_channel tool deleted {} (ID: {}), broadcasting CHANNEL_DELETE",
                        str::quoted(ch.name), ch.id));
  return jsonResult(json::object{{"success", true}, {"deleted", ch.name}});
}

}  // namespace

void RegisterChannelTools(ToolRegistry& reg, const ServerToolDeps& deps) {
  const auto types = db::all_channel_type_strings();
  // Shared by create_channel and update_channel. Deleting has a stricter rule of its own below,
  // where manage_channels is not enough and the caller has to be the owner.
  auto managers = [](const perm::Resolved& p) { return p.Has("manage_channels"); };
  // The handlers capture deps by value because they run long after this function has returned. The
  // small lambdas that build the enum properties may capture by reference, since they are called
  // on the spot.
  reg.Register(std::make_shared<FrameTool>(
      "create_channel", "Create a new channel. Type is one of: " + joined(types),
      schema(
          {{"name", prop("string", "Channel name (max 20 chars)")},
           {"type", [&] {
              auto p = prop("string", "Channel type");
              p["enum"] = enumOf(types);
              return p;
            }()},
           {"subtype", [&] {
              auto p = prop("string", "Multi-function subtype (required when type=multi)");
              p["enum"] = enumOf(db::all_multi_subtype_strings());
              return p;
            }()},
           {"config", prop("string", "JSON config for multi-function channels")},
           {"is_private", prop("boolean", "Whether the channel is private")},
           {"group_id", prop("string", "Optional channel-group ID to place this channel into (leave empty for ungrouped)")}},
          json::array{"name", "type"}),
      [deps](const ToolContext& c, const json::object& a) { return createChannel(deps, c, a); }, managers));
  reg.Register(std::make_shared<FrameTool>(
      "delete_channel", "Delete a channel by name (owner only)",
      schema({{"channel_name", prop("string", "Name of channel to delete")}}, json::array{"channel_name"}),
      [deps](const ToolContext& c, const json::object& a) { return deleteChannel(deps, c, a); },
      [](const perm::Resolved& p) { return p.is_owner; }));
  reg.Register(std::make_shared<FrameTool>(
      "update_channel", "Update channel settings (name, retention limit, group_id, is_private, config)",
      schema({{"channel_name", prop("string", "Current channel name")},
              {"new_name", prop("string", "New channel name")},
              {"retention_limit", prop("integer", "Message retention limit (0=unlimited)")},
              {"group_id", prop("string", "Channel-group ID (empty string clears the group)")},
              {"is_private", prop("boolean", "Toggle channel privacy; public\u2192private seeds the channel's creator as "
                                             "owner member, private\u2192public clears membership")},
              {"config", prop("string", "JSON config (page channels are validated)")}},
             json::array{"channel_name"}),
      [deps](const ToolContext& c, const json::object& a) { return updateChannel(deps, c, a); }, managers));
}

}  // namespace qirova::ai::frame
