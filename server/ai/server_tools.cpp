/*
 * Answers the model's questions about users, channels, settings, the audit log and invite codes,
 * and registers these tools together with the channel and admin ones. The reading functions run
 * SQL or a channel listing on the shared database handle and return JSON text; a failed main query
 * comes back as an error object that the model can read. What depends on the asker is decided by
 * the ToolContext inside a function, or by a rights predicate given at registration. The
 * registered lambdas keep a raw database pointer, so the database must outlive the registry.
 */
#include "ai/server_tools.h"

#include "ai/tool_frame.h"

#include "channels/channel_ops.h"
#include "audit/audit.h"
#include "common/log.h"
#include "common/timeutil.h"
#include "db/record.h"
#include "perm/access.h"
#include "settings/registry.h"

namespace qirova::ai {
namespace json = boost::json;
using frame::FrameTool;
using frame::prop;
using frame::schema;
using frame::secsOf;
namespace {

// Reads columns by position: a query that uses it must select id, username, nickname, role, status
// and banned_at first, in this order. Of banned_at only its presence is told, as a flag.
json::object userJson(const db::Row& r) {
  return json::object{{"id", r.text(0)},       {"username", r.text(1)}, {"nickname", r.text(2)},
                      {"role", r.text(3)},     {"status", r.text(4)},   {"banned", !r.is_null(5)}};
}

std::string listUsers(db::Db& db, const json::object& a) {
  int64_t limit = argInt(a, "limit");
  // A missing, non-numeric, zero or negative limit becomes 50; a limit of 1000 is cut to 200 by
  // the next step.
  if (limit <= 0) limit = 50;
  limit = std::min<int64_t>(limit, 200);  // a page the model can read, never the whole directory
  json::array users;
  // The id settles the order of users with the same created_at, so a page does not shuffle between
  // calls.
  auto st = db.query("SELECT id, username, nickname, role, status, banned_at FROM users ORDER BY created_at, id LIMIT ?",
                     [&](const db::Row& r) { users.push_back(userJson(r)); }, limit);
  if (!st) return errorResult("Failed to list users: " + st.error().message);
  // Counts the rows of this page, not the users in the table, and is taken before the array is
  // moved into the answer.
  const auto n = int64_t(users.size());
  return jsonResult(json::object{{"users", std::move(users)}, {"count", n}});
}

std::string getUserInfo(db::Db& db, const json::object& a) {
  // When both arguments are given, user_id wins and the username is ignored.
  std::string id = argText(a, "user_id"), name = argText(a, "username");
  if (id.empty() && name.empty()) return errorResult("Provide username or user_id");
  std::optional<json::object> out;
  // The first six columns suit userJson; bio, ban_reason and created_at follow as columns 6, 7 and
  // 8, so the SELECT below and these indexes change together.
  auto fn = [&](const db::Row& r) {
    out = userJson(r);
    (*out)["bio"] = r.text(6);
    (*out)["ban_reason"] = r.text(7);
    (*out)["created_at"] = secsOf(r.text_view(8));
  };
  const char* sql = "SELECT id, username, nickname, role, status, banned_at, bio, ban_reason, created_at FROM users "
                    "WHERE %s = ? LIMIT 1";
  std::string q(sql);
  // One of two fixed column names is put into the SQL text. The model's value is bound to the
  // placeholder and never becomes SQL.
  q.replace(q.find("%s"), 2, id.empty() ? "username" : "id");
  auto st = db.query(q, fn, id.empty() ? name : id);
  if (!st || !out) return errorResult("User not found");
  // Boost.JSON writes members in insertion order, and fn appended bio after banned, so the answer
  // is built anew.
  json::object o = std::move(*out);
  // Member order of the answer: id, username, nickname, role, status, bio, banned, ban_reason, created_at.
  return jsonResult(json::object{{"id", o["id"]},         {"username", o["username"]}, {"nickname", o["nickname"]},
                                 {"role", o["role"]},     {"status", o["status"]},     {"bio", o["bio"]},
                                 {"banned", o["banned"]}, {"ban_reason", o["ban_reason"]},
                                 {"created_at", o["created_at"]}});
}

std::string listChannels(db::Db& db, const ToolContext& ctx) {
  // Visibility is worked out for the asker, not for the bot, so the assistant lists no more
  // channels than he could see himself.
  auto list = channels::ListVisibleChannels(db, ctx.UserID);
  if (!list) return errorResult("Failed to query channels: " + list.error().message);
  json::array out;
  for (const auto& c : *list)
    out.push_back(json::object{{"id", c.id},
                               {"name", c.name},
                               {"type", c.type},
                               {"position", c.position},
                               {"is_private", c.is_private == 1},
                               {"retention_limit", c.retention_limit}});
  const auto n = int64_t(out.size());
  return jsonResult(json::object{{"channels", std::move(out)}, {"count", n}});
}

// Finds the channel by name, checks that the asker may see it, and only then counts. Keep the
// check ahead of the counting and of any other answer about the channel.
std::string getChannelInfo(db::Db& db, const ToolContext& ctx, const json::object& a) {
  struct Ch {
    std::string id, name, type, created_at;
    int64_t position = 0, is_private = 0, retention = 0;
  };
  std::optional<Ch> ch;
  // Channels may share a name; ordering by id makes the choice the same on each call.
  auto st = db.query("SELECT id, name, type, position, is_private, retention_limit, created_at FROM channels "
                     "WHERE name = ? ORDER BY id LIMIT 1",
                     [&](const db::Row& r) {
                       // The struct holds its strings first, so created_at (column 6) is given
                       // before position (column 3). Reordering the members of Ch means reordering
                       // this list.
                       ch = Ch{r.text(0), r.text(1), r.text(2), r.text(6), r.i64(3), r.i64(4), r.i64(5)};
                     },
                     argText(a, "channel_name"));
  if (!st || !ch) return errorResult("Channel not found");
  auto seen = perm::CanSeeChannel(ctx.UserID, ch->id);
  // The same text as for an unknown name, so the answer does not give away that a private channel
  // exists. A failed check refuses as well.
  if (!seen || !*seen) return errorResult("Channel not found");
  auto msgs = db.scalar_int("SELECT COUNT(*) FROM messages WHERE target_id = ?", ch->id);
  if (!msgs) return errorResult("Failed to count messages: " + msgs.error().message);
  // Stays 0 for a public channel: membership rows are counted for private channels only.
  int64_t members = 0;
  if (ch->is_private == 1) {
    auto m = db.scalar_int("SELECT COUNT(*) FROM channel_members WHERE channel_id = ?", ch->id);
    if (!m) return errorResult("Failed to count channel members: " + m.error().message);
    members = m->value_or(0);
  }
  return jsonResult(json::object{{"id", ch->id},
                                 {"name", ch->name},
                                 {"type", ch->type},
                                 {"position", ch->position},
                                 {"is_private", ch->is_private == 1},
                                 {"retention_limit", ch->retention},
                                 {"message_count", msgs->value_or(0)},
                                 {"member_count", members},
                                 {"created_at", secsOf(ch->created_at)}});
}


// Online means every status other than 'offline', so an away-like status counts too. A NULL status
// would not match, as the SQL comparison with NULL is not true.
std::string listOnlineUsers(db::Db& db) {
  json::array out;
  auto st = db.query("SELECT id, username, nickname, role, status FROM users WHERE status <> 'offline'",
                     [&](const db::Row& r) {
                       out.push_back(json::object{{"id", r.text(0)}, {"username", r.text(1)}, {"nickname", r.text(2)},
                                                  {"role", r.text(3)}, {"status", r.text(4)}});
                     });
  if (!st) return errorResult("Failed to list online users: " + st.error().message);
  const auto n = int64_t(out.size());
  return jsonResult(json::object{{"online_users", std::move(out)}, {"count", n}});
}

// Reads the whole settings table and filters in the callback. Keys the asker may not read are left
// out silently, so two askers can get objects of different size.
std::string getServerSettings(db::Db& db, const ToolContext& ctx) {
  json::object out;
  auto st = db.query("SELECT \"key\", value FROM server_settings ORDER BY \"key\"", [&](const db::Row& r) {
    std::string key = r.text(0);
    // Two separate gates: the asker's permissions decide whether a key shows at all, and the value
    // of a key that shows still goes through masking. Dropping either one would hand settings to
    // the model that it should not get.
    if (settings::CanReadSetting(ctx.Perms, key)) out[key] = settings::MaskSettingKeyValue(key, r.text_view(1));
  });
  if (!st) return errorResult("Failed to list server settings: " + st.error().message);
  return jsonResult(out);
}

// Checks no right itself: view_audit_log is demanded by the predicate given at registration, so
// another caller would have to check it first.
std::string getAuditLog(db::Db& db, const json::object& a) {
  int64_t limit = argInt(a, "limit");
  // No usable limit means 20 entries here; a limit of 500 is cut to 200.
  if (limit <= 0) limit = 20;
  limit = std::min<int64_t>(limit, 200);  // the route's own cap
  std::string action = argText(a, "action");
  json::array out;
  auto fn = [&](const db::Row& r) {
    out.push_back(json::object{{"actor_id", r.text(0)},    {"action", r.text(1)},  {"target_type", r.text(2)},
                               {"target_id", r.text(3)},   {"details", r.text(4)}, {"created_at", secsOf(r.text_view(5))}});
  };
  const std::string cols = "SELECT actor_id, action, target_type, target_id, details, created_at FROM audit_logs ";
  // The bound values follow the order of the placeholders: with a filter the action comes before
  // the limit. Newest entries come first, and the id orders those of the same time.
  auto st = action.empty() ? db.query(cols + "ORDER BY created_at DESC, id DESC LIMIT ?", fn, limit)
                           : db.query(cols + "WHERE action = ? ORDER BY created_at DESC, id DESC LIMIT ?", fn, action, limit);
  if (!st) return errorResult("Failed to query audit log: " + st.error().message);
  return jsonResult(json::object{{"audit_logs", std::move(out)}});
}

// Starts from the channels the asker can see, so counts of hidden channels do not leak into the
// statistics.
std::string getMessageStats(db::Db& db, const ToolContext& ctx) {
  auto list = channels::ListVisibleChannels(db, ctx.UserID);
  if (!list) return errorResult("Failed to list channels: " + list.error().message);
  // Equal positions fall back to the id, which keeps the order the same from call to call.
  std::stable_sort(list->begin(), list->end(), [](const auto& a, const auto& b) {
    return a.position != b.position ? a.position < b.position : a.id < b.id;
  });
  json::array out;
  for (const auto& c : *list) {
    if (c.type != "text") continue;
    // Each text channel costs two queries, so the work grows with the number of visible channels.
    auto n = db.scalar_int("SELECT COUNT(*) FROM messages WHERE target_id = ?", c.id);
    if (!n) return errorResult("Failed to count messages for channel " + c.name + ": " + n.error().message);
    // The latest message is the one with the highest id, not the one with the latest created_at.
    auto last = db.scalar_text("SELECT created_at FROM messages WHERE target_id = ? ORDER BY id DESC LIMIT 1", c.id);
    // A channel without messages, or a failed lookup, gets an empty last_activity and stays in the
    // list, while a failed count above ends the whole call.
    std::string when = last && *last ? secsOf(**last) : std::string();
    out.push_back(json::object{{"channel", c.name}, {"message_count", n->value_or(0)}, {"last_activity", when}});
  }
  return jsonResult(json::object{{"channels", std::move(out)}});
}

// Returns the codes uncut, so the manage_security predicate at registration is what keeps them
// from other askers.
std::string listInviteCodes(db::Db& db) {
  json::array out;
  auto st = db.query("SELECT code, created_by, max_uses, uses, expires_at FROM invite_codes ORDER BY created_at DESC",
                     [&](const db::Row& r) {
                       // A NULL expires_at becomes JSON null instead of going through secsOf, so
                       // the model can tell it from a real time.
                       out.push_back(json::object{
                           {"code", r.text(0)}, {"created_by", r.text(1)}, {"max_uses", r.i64(2)}, {"uses", r.i64(3)},
                           {"expires_at", r.is_null(4) ? json::value(nullptr) : json::value(secsOf(r.text_view(4)))}});
                     });
  if (!st) return errorResult("Failed to list invite codes: " + st.error().message);
  return jsonResult(json::object{{"invite_codes", std::move(out)}});
}

}  // namespace

std::string jsonResult(const json::value& v) { return json::serialize(v); }
// Goes through the serializer, so quotes in the text are escaped and the result stays valid JSON.
std::string errorResult(std::string_view text) { return jsonResult(json::object{{"error", text}}); }

// Broken JSON and JSON that is no object, such as [1, 2], read as an object without members. The
// tool then answers with its own complaint about the argument it lacks.
json::object readArgs(const std::string& raw) {
  json::error_code ec;
  json::value v = json::parse(raw, ec);
  if (ec || !v.is_object()) return {};
  return v.get_object();
}

// Missing, of another type and truly empty all read as "". Use optText where the difference
// matters.
std::string argText(const json::object& a, std::string_view key) {
  const json::value* v = a.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Takes whole numbers in any JSON form: 3 and 3.0 both give 3, while 3.5, "3" and a missing key
// give 0.
int64_t argInt(const json::object& a, std::string_view key) {
  const json::value* v = a.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  // The parser uses the unsigned kind for integers beyond INT64_MAX; they are clamped to it, as a
  // plain cast would turn them negative.
  if (v->is_uint64()) return v->get_uint64() > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v->get_uint64());
  if (v->is_double() && v->get_double() == double(int64_t(v->get_double()))) return int64_t(v->get_double());
  return 0;
}

bool holds(const perm::Resolved& p, std::string_view key) { return p.Has(key); }

// Returns nothing: a failed write goes to the error log, and the caller cannot tell. The action it
// describes is not undone.
void writeAIAuditLog(db::Db& db, const ToolContext& ctx, std::string_view action, std::string_view target_type,
                     std::string_view target_id, std::string_view details) {
  auto st = audit::write_audit_log(db, ctx.BotID, action, target_type, target_id,
                                   "[AI] requested by user " + ctx.UserID + ": " + std::string(details), "");
  if (!st)
    log::error("[AI audit] failed to write audit log action=" + std::string(action) + " target=" +
               std::string(target_type) + "/" + std::string(target_id) + ": " + st.error().message);
}

namespace frame {

// Splits who asks from who is recorded: user_id is the asker, audit_actor is the bot. The prefix
// must stay equal to the one in writeAIAuditLog, so that rows read alike whichever way they were
// written.
admin::Actor ToolActor(const ToolContext& ctx) {
  return admin::Actor{.user_id = ctx.UserID,
                      .audit_actor = ctx.BotID,
                      .details_prefix = "[AI] requested by user " + ctx.UserID + ": "};
}

// Gives the message alone, or "message: cause" when there is a cause.
std::string RefusalText(const admin::Refusal& r) {
  return r.cause.empty() ? r.message : r.message + ": " + r.cause;
}

// Keeps a missing key apart from an empty text: {"new_name":""} gives "", while {} gives no value.
std::optional<std::string> optText(const json::object& a, std::string_view key) {
  const json::value* v = a.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Keeps 0 apart from no number: 0 gives 0, while 3.5, "3" and a missing key give no value.
std::optional<int64_t> optInt(const json::object& a, std::string_view key) {
  const json::value* v = a.if_contains(key);
  if (!v || !(v->is_int64() || v->is_uint64() || v->is_double())) return std::nullopt;
  if (v->is_double() && v->get_double() != double(int64_t(v->get_double()))) return std::nullopt;
  // The type is settled by now, so argInt only converts, with the same clamping of large unsigned
  // numbers.
  return argInt(a, key);
}

// Accepts JSON true and false alone; "true" in quotes and 1 count as not given.
std::optional<bool> optBool(const json::object& a, std::string_view key) {
  const json::value* v = a.if_contains(key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

}  // namespace frame

void RegisterServerTools(ToolRegistry& reg, const ServerToolDeps& deps, const std::string& data_dir) {
  // Taken out of deps so that the lambdas below capture the pointer itself and not a reference to
  // the caller's struct.
  db::Db* d = deps.db;
  reg.Register(std::make_shared<FrameTool>(
      "list_users", "List all registered users with their roles and status",
      schema({{"limit", prop("integer", "Max users to return (default 50)")}}),
      [d](const ToolContext&, const json::object& a) { return listUsers(*d, a); }));
  reg.Register(std::make_shared<FrameTool>(
      "get_user_info", "Get detailed information about a specific user by username or ID",
      schema({{"username", prop("string", "Username to look up")}, {"user_id", prop("string", "User ID to look up")}}),
      [d](const ToolContext&, const json::object& a) { return getUserInfo(*d, a); }));
  reg.Register(std::make_shared<FrameTool>("list_channels", "List all channels with their types and positions",
                                           schema(json::object{}),
                                           [d](const ToolContext& c, const json::object&) { return listChannels(*d, c); }));
  reg.Register(std::make_shared<FrameTool>(
      "get_channel_info", "Get detailed information about a channel including member count and message count",
      schema({{"channel_name", prop("string", "Channel name to look up")}}, json::array{"channel_name"}),
      [d](const ToolContext& c, const json::object& a) { return getChannelInfo(*d, c, a); }));
  frame::RegisterChannelTools(reg, deps);
  reg.Register(std::make_shared<FrameTool>("list_online_users", "List currently online users", schema(json::object{}),
                                           [d](const ToolContext&, const json::object&) { return listOnlineUsers(*d); }));
  // Needs no predicate, since getServerSettings filters key by key with the asker's permissions.
  reg.Register(std::make_shared<FrameTool>(
      "get_server_settings", "Get the server settings you are allowed to read (secrets are masked)",
      schema(json::object{}), [d](const ToolContext& c, const json::object&) { return getServerSettings(*d, c); }));
  // The last argument is the rights predicate; getAuditLog relies on it.
  reg.Register(std::make_shared<FrameTool>(
      "get_audit_log", "Get recent audit log entries",
      schema({{"limit", prop("integer", "Max entries to return (default 20)")},
              {"action", prop("string", "Filter by action type")}}),
      [d](const ToolContext&, const json::object& a) { return getAuditLog(*d, a); },
      [](const perm::Resolved& p) { return holds(p, "view_audit_log"); }));
  reg.Register(std::make_shared<FrameTool>(
      "get_message_stats", "Get message statistics per text channel: message counts and recent activity",
      schema(json::object{}), [d](const ToolContext& c, const json::object&) { return getMessageStats(*d, c); }));
  reg.Register(std::make_shared<FrameTool>(
      "list_invite_codes", "List the invite codes with their uses and expiry", schema(json::object{}),
      [d](const ToolContext&, const json::object&) { return listInviteCodes(*d); },
      [](const perm::Resolved& p) { return holds(p, "manage_security"); }));
  frame::RegisterAdminTools(reg, deps, data_dir);
}

}  // namespace qirova::ai
