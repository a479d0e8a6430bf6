// The assistant's administration tools: statistics, a setting, bans, the account
// removal, the announcement, invite codes and a post into a text channel. Each is a
// thin adapter over the operation the REST route or the gateway uses, run with the
// asker's rights; refusals reach the model in the tools' own words.
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>

#include "admin/announcements.h"
#include "admin/bans.h"
#include "admin/invites.h"
#include "admin/server_settings.h"
#include "admin/system_figures.h"
#include "ai/tool_frame.h"
#include "users/accounts.h"
#include "chat/service.h"
#include "common/log.h"
#include "db/record.h"
#include "perm/access.h"
#include "settings/registry.h"

namespace qirova::ai::frame {
namespace json = boost::json;
namespace {

// The only settings the assistant may write.
constexpr std::array<std::string_view, 5> kAIAllowedSettingKeys = {"server_name", "welcome_message",
                                                                   "default_channel_id", "login_message",
                                                                   "dm_retention_limit"};

// Converts a byte count to units of 1048576 bytes: 1572864 gives 1.5, which serverStats prints as
// "1.50". A member that is missing or not a signed integer gives 0.
double mib(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_int64() ? double(v->get_int64()) / 1048576.0 : 0.0;
}
// Accepts only values stored as int64; a missing member, a double or an unsigned value reads as 0.
int64_t num(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_int64() ? v->get_int64() : 0;
}

// Copies a chosen subset of the statistics instead of passing the whole object on, so a member
// added to AdminStats does not reach the model until it is listed here. Sizes become strings with
// two decimals, and live_tasks is raised to at least 1 because num gives 0 for a missing figure.
std::string serverStats(db::Db& db, const std::string& data_dir) {
  const json::object s = admin::AdminStats(db, data_dir, std::chrono::steady_clock::now());
  return jsonResult(json::object{{"total_users", num(s, "total_users")},
                                 {"total_messages", num(s, "total_messages")},
                                 {"today_messages", num(s, "today_messages")},
                                 {"total_channels", num(s, "total_channels")},
                                 {"dm_conversations", num(s, "dm_conversations")},
                                 {"db_size_mb", fmt::format("{:.2f}", mib(s, "db_size_bytes"))},
                                 {"memory_alloc_mb", fmt::format("{:.2f}", mib(s, "memory_alloc"))},
                                 {"live_tasks", std::max<int64_t>(1, num(s, "live_tasks"))}});
}

// Rewords a refusal of UpdateServerSetting for the model. Apart from the channel case, which goes
// by code, the matches compare the exact message text, so a message reworded in the settings code
// stops matching here and falls through to the last line unchanged.
std::string settingRefusal(const admin::Refusal& r, const std::string& key, const std::string& value) {
  if (r.code == "INVALID_DEFAULT_CHANNEL") {
    // Reads a detail as text and gives an empty string when it is missing or not a string, so the
    // sentence can still be formatted.
    auto text = [&](std::string_view k) {
      const json::value* v = r.details.if_contains(k);
      return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    return fmt::format("Channel type/subtype not eligible as server default (type={}, subtype={})", text("type"),
                       text("subtype"));
  }
  if (r.message == "Channel not found") return "Channel not found: " + value;
  if (r.message == "Value is too long")
    return fmt::format("Value too long: {} exceeds {} bytes", key, settings::SettingMaxLength(key));
  if (r.message == "Unknown setting key") return "Unknown setting key: " + key;
  // Only a 500 that carries a cause gets the prefix; without one the general message is returned.
  if (r.status == 500 && !r.cause.empty()) return "Failed to save setting: " + r.cause;
  return r.message;
}

std::string updateServerSetting(const ServerToolDeps& d, const ToolContext& ctx, const json::object& a) {
  const std::string key = argText(a, "key"), value = argText(a, "value");
  // Checked before anything is written. A key outside the list is refused here whatever rights the
  // asker has, and the key goes back in the error so the model can correct itself.
  if (std::find(kAIAllowedSettingKeys.begin(), kAIAllowedSettingKeys.end(), key) == kAIAllowedSettingKeys.end())
    return errorResult("Setting key not allowed via AI: " + key);
  auto r = admin::UpdateServerSetting(d.settings, ToolActor(ctx), key, value);
  if (!r) return errorResult(settingRefusal(r.error(), key, value));
  return jsonResult(json::object{{"success", true}, {"key", key}});
}

// A database error and a missing row both give nullopt, so the callers answer "User not found" for
// either.
std::optional<db::User> userNamed(db::Db& db, const std::string& name) {
  auto u = db::select_one<db::User>(db, "WHERE username = ? LIMIT 1", name);
  if (!u || !*u) return std::nullopt;
  return std::move(**u);
}

// The ban operations' refusals in the tools' words.
std::string banRefusal(const admin::Refusal& r, std::string_view store_prefix) {
  // Shared by ban and unban. The two known refusals are matched by exact message text, and
  // store_prefix tells the model which of the operations failed to save.
  if (r.message == "Cannot ban owner") return "Cannot ban the owner";
  if (r.message == "Cannot ban bot") return "Cannot ban a bot";
  if (r.status == 500 && !r.cause.empty()) return std::string(store_prefix) + r.cause;
  return r.message;
}

std::string banUser(const ServerToolDeps& d, const ToolContext& ctx, const json::object& a) {
  auto u = userNamed(*d.db, argText(a, "username"));
  if (!u) return errorResult("User not found");
  const std::string reason = argText(a, "reason");
  // The callback formats the row that BanUser passes to it, not the one looked up above. It holds
  // reason by reference, which works while it is called before this function returns.
  auto r = admin::BanUser(*d.db, ToolActor(ctx), u->id, reason, [&reason](const db::User& t) {
    return fmt::format("username: {}, reason: {}", t.username, reason);
  });
  if (!r) return errorResult(banRefusal(r.error(), "Failed to ban user: "));
  return jsonResult(json::object{{"success", true}, {"banned", u->username}});
}

std::string unbanUser(const ServerToolDeps& d, const ToolContext& ctx, const json::object& a) {
  auto u = userNamed(*d.db, argText(a, "username"));
  if (!u) return errorResult("User not found");
  auto r = admin::UnbanUser(*d.db, ToolActor(ctx), u->id,
                            [](const db::User& t) { return fmt::format("username: {}", t.username); });
  if (!r) return errorResult(banRefusal(r.error(), "Failed to unban user: "));
  return jsonResult(json::object{{"success", true}, {"unbanned", u->username}});
}

std::string kickUser(const ServerToolDeps& d, const ToolContext& ctx, const json::object& a) {
  auto u = userNamed(*d.db, argText(a, "username"));
  if (!u) return errorResult("User not found");
  // Refused before the cascade starts, because a kick deletes the account. The role comes from the
  // row just read by name.
  if (u->role == "owner" || u->role == "bot") return errorResult("Cannot kick this user");
  const admin::Actor actor = ToolActor(ctx);
  auto st = users::DeleteUserCascade(*d.db, d.channels.upload_dir, *u, actor);
  if (!st) {
    // The account can disappear between the lookup and the deletion, and then the answer is the
    // same as for an unknown name.
    if (st.error().code == users::kErrUserGone) return errorResult("User not found");
    return errorResult("Failed to kick user: " + st.error().message);
  }
  return jsonResult(json::object{{"success", true}, {"kicked", u->username}});
}

// Leaves checking the text to SendAnnouncement and passes its refusals on, adding a prefix only to
// a 500 with a cause. On success the model gets back the message as it was asked for.
std::string sendAnnouncement(const ServerToolDeps& d, const ToolContext& ctx, const json::object& a) {
  const std::string message = argText(a, "message");
  auto r = admin::SendAnnouncement(*d.db, ToolActor(ctx), message);
  if (!r) {
    if (r.error().status == 500 && !r.error().cause.empty())
      return errorResult("Failed to save announcement: " + r.error().cause);
    return errorResult(r.error().message);
  }
  return jsonResult(json::object{{"success", true}, {"announcement", message}});
}

std::string createInviteCode(const ServerToolDeps& d, const ToolContext& ctx, const json::object& a) {
  // Both numbers are handed over as argInt read them. Every refusal becomes the same sentence, so
  // neither the reason nor the cause reaches the model.
  auto c = admin::CreateInviteCode(*d.db, ToolActor(ctx), argInt(a, "max_uses"), argInt(a, "expires_in"));
  if (!c) return errorResult("Failed to create invite code");
  return jsonResult(json::object{{"success", true}, {"code", c->code}});
}

// "bot-<ns>-<seq>": two posts in one clock tick stay apart.
std::string postID() {
  // Shared by all threads, so two posts with the same clock reading still differ: one ends in "-7"
  // and the other in "-8". The counter starts again at 1 with each process, where the clock part
  // keeps the ids apart.
  static std::atomic<uint64_t> seq{0};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "bot-" + std::to_string(ns.count()) + "-" + std::to_string(++seq);
}

std::string sendRefusal(const chat::Refusal& r) {
  // Not being a member of a private channel is answered like a missing channel, so the answer does
  // not reveal that the channel exists.
  if (r.code == "NOT_FOUND" || (r.code == "FORBIDDEN" && r.message == "not a member of this private channel"))
    return "Channel not found";
  if (r.message == "sending messages is disabled in this channel") return "Sending messages is disabled in this channel";
  if (r.code == "INTERNAL_ERROR") return "Failed to send message: " + r.message;
  return r.message;
}

// Checks go from the arguments to the channel and then to the asker's view of it, and only then is
// the message sent. SendMessage can still refuse, and sendRefusal words those cases.
std::string sendChannelMessage(const ServerToolDeps& d, const ToolContext& ctx, const json::object& a) {
  const std::string name = argText(a, "channel_name");
  std::string content = argText(a, "content");
  if (name.empty() || content.empty()) return errorResult("channel_name and content are required");
  if (content.size() > chat::kMaxMessageBytes) return errorResult("content must not exceed 10000 characters");
  // If several channels share the name, the one with the lowest id is taken, so repeated calls
  // reach the same channel.
  auto ch = db::select_one<db::Channel>(*d.db, "WHERE name = ? ORDER BY id LIMIT 1", name);
  if (!ch || !*ch) return errorResult("Channel not found");
  auto seen = perm::CanSeeChannel(ctx.UserID, (*ch)->id);
  // A failed visibility check counts as not visible. This has to come before the type check, which
  // would otherwise confirm that a hidden channel exists.
  if (!seen || !*seen) return errorResult("Channel not found");
  if ((*ch)->type != "text") return errorResult("Can only send messages to text channels");

  chat::SendRequest req;
  req.client_msg_id = postID();
  req.channel_id = (*ch)->id;
  // content is empty or unspecified after the move, so the audit row below takes its length from
  // the stored message.
  req.content = std::move(content);
  req.post_as = ctx.BotID;
  // The asker is the actor and the bot goes in post_as, so the two roles stay separate. There is
  // no client connection behind the call, so session_id and ip are empty.
  auto out = chat::SendMessage(d.chat, chat::Actor{.user_id = ctx.UserID, .session_id = {}, .ip = {}}, std::move(req));
  if (!out) return errorResult(sendRefusal(out.error()));
  // Refers into out, so out has to stay alive until the last use of m below.
  const db::Message& m = out->message;
  // Written only once the message has been sent. It records the channel's name and the length in
  // bytes, not the text itself.
  admin::audit(*d.db, ToolActor(ctx), "send_channel_message", "channel", m.target_id,
               fmt::format("channel: {}, length: {}", name, m.content.size()));
  log::info(fmt::format("AI: Broadcast MSG_NEW for channel {} (message_id={})", m.target_id, m.id));
  return jsonResult(json::object{{"success", true}, {"channel", name}, {"message_id", m.id}});
}

// Shared by the statistics, setting and announcement tools.
bool managesServer(const perm::Resolved& p) { return p.Has("manage_server"); }

}  // namespace

// Each handler captures its own copy of deps or of data_dir, so the caller's objects may go away
// after registration. What the copies point to, such as the database behind deps.db, has to
// outlive the registry.
void RegisterAdminTools(ToolRegistry& reg, const ServerToolDeps& deps, const std::string& data_dir) {
  db::Db* d = deps.db;
  // A schema without properties, for a tool that takes no arguments.
  auto none = [] { return schema(json::object{}); };
  reg.Register(std::make_shared<FrameTool>(
      "get_server_stats",
      "Get server statistics: users, messages, channels, storage, memory and uptime",
      none(), [d, data_dir](const ToolContext&, const json::object&) { return serverStats(*d, data_dir); },
      managesServer));
  reg.Register(std::make_shared<FrameTool>(
      "update_server_setting",
      "Update a server setting. Allowed keys: server_name, welcome_message, default_channel_id, login_message, "
      "dm_retention_limit",
      schema({{"key", prop("string", "Setting key")}, {"value", prop("string", "Setting value")}},
             json::array{"key", "value"}),
      [deps](const ToolContext& c, const json::object& a) { return updateServerSetting(deps, c, a); },
      managesServer));
  auto moderates = [](const perm::Resolved& p) { return p.Has("moderate_members"); };
  reg.Register(std::make_shared<FrameTool>(
      "ban_user", "Ban a user from the server",
      schema({{"username", prop("string", "Username to ban")}, {"reason", prop("string", "Reason for ban")}},
             json::array{"username"}),
      [deps](const ToolContext& c, const json::object& a) { return banUser(deps, c, a); }, moderates));
  reg.Register(std::make_shared<FrameTool>(
      "unban_user", "Unban a user", schema({{"username", prop("string", "Username to unban")}}, json::array{"username"}),
      [deps](const ToolContext& c, const json::object& a) { return unbanUser(deps, c, a); }, moderates));
  // Tied to is_owner and not to moderate_members like ban and unban, since a kick removes the
  // account and cannot be undone by a matching tool here.
  reg.Register(std::make_shared<FrameTool>(
      "kick_user", "Kick a user: removes the user from the server by deleting the account (owner only)",
      schema({{"username", prop("string", "Username to kick")}}, json::array{"username"}),
      [deps](const ToolContext& c, const json::object& a) { return kickUser(deps, c, a); },
      [](const perm::Resolved& p) { return p.is_owner; }));
  reg.Register(std::make_shared<FrameTool>(
      "send_announcement", "Send a server-wide announcement",
      schema({{"message", prop("string", "Announcement message")}}, json::array{"message"}),
      [deps](const ToolContext& c, const json::object& a) { return sendAnnouncement(deps, c, a); }, managesServer));
  // The schema has no list of required names, so the model may leave out either number.
  reg.Register(std::make_shared<FrameTool>(
      "create_invite_code", "Create a new invite code",
      schema({{"max_uses", prop("integer", "Maximum number of uses (0=unlimited)")},
              {"expires_in", prop("integer", "Expires in N seconds (0=never)")}}),
      [deps](const ToolContext& c, const json::object& a) { return createInviteCode(deps, c, a); },
      [](const perm::Resolved& p) { return p.Has("manage_security"); }));
  // Registered without a permission predicate, unlike the tools above. Who may post depends on the
  // channel, which is known only once the call names it, so sendChannelMessage checks it for each
  // call.
  reg.Register(std::make_shared<FrameTool>(
      "send_channel_message", "Send a message to a text channel as the bot",
      schema({{"channel_name", prop("string", "Name of the text channel to send to")},
              {"content", prop("string", "Message content (max 10000 chars)")}},
             json::array{"channel_name", "content"}),
      [deps](const ToolContext& c, const json::object& a) { return sendChannelMessage(deps, c, a); }));
}

}  // namespace qirova::ai::frame
