#include "channels/channel_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <vector>

#include "common/canonical_values.h"
#include "common/row_lock.h"
#include "channels/page_channels.h"
#include "channels/page_exposure.h"
#include "chat/channel_gate.h"
#include "chat/note_locks.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/text_guard.h"
#include "common/log.h"
#include "db/channel_types.h"
#include "db/message_delete.h"
#include "db/record.h"
#include "hooks/hooks.h"
#include "perm/access.h"
#include "perm/perm.h"
#include "utils/file_cleanup.h"
#include "ws/visibility.h"

namespace qirova::channels {
namespace json = boost::json;

namespace {

constexpr size_t kMaxChannelName = 20;
// A name is one line: CR, LF, NUL and the other C0 controls are refused.
constexpr std::string_view kChannelNameControl = "Channel name must not contain control characters";
// Transaction outcomes that answer 400 and 403 instead of 500.
constexpr std::string_view kGroupMissingCode = "CHANNEL_GROUP_MISSING";
constexpr std::string_view kGroupHiddenCode = "CHANNEL_GROUP_HIDDEN";
constexpr std::string_view kGroupHiddenMessage = "You cannot move a channel into a channel group you cannot see";
constexpr std::string_view kChannelGoneCode = "CHANNEL_GONE";

using admin::refuse;
using admin::Refusal;

bool validName(std::string_view name) {
  size_t n = str::utf8_length(name);
  return n >= 1 && n <= kMaxChannelName;
}

json::array stringArray(const std::vector<std::string>& v) {
  json::array a;
  for (auto& s : v) a.emplace_back(s);
  return a;
}

// The store's failure: logged with the request id, answered with the fixed text only.
Refusal storeFailure(const admin::Actor& a, std::string_view what, std::string_view message, const Error& e) {
  log::error("[channel] " + std::string(what) + " failed",
             {{"req_id", json::value(a.request_id)}, {"error", json::value(e.message)}});
  Refusal r = refuse(500, "INTERNAL_ERROR", message);
  r.cause = e.message;
  return r;
}

Refusal pageCheckRefusal(const PageConfigCheck& c) {
  return refuse(PageChannelConfigStatus(c.code), c.code, c.message);
}

Refusal pageExposureRefusal() {
  Refusal r = refuse(403, "FORBIDDEN", kPageExposureMessage);
  r.details = json::object{{"permission", perm::kManageContent}};
  return r;
}

// Inside a change's transaction: a non-empty group id must name a channel group.
Status checkGroupExists(db::Tx& tx, const std::string& group_id) {
  if (group_id.empty()) return {};
  auto n = tx.scalar_int("SELECT COUNT(*) FROM channel_groups WHERE id = ?", group_id);
  if (!n) return std::unexpected(n.error());
  if (!*n || **n == 0) return fail(std::string(kGroupMissingCode), std::string(kGroupMissingMessage));
  return {};
}

// Inside a change's transaction: a channel moves only into a group its mover can see
// (managers see every group), so it never vanishes from the one who moved it.
Status checkMoverSeesGroup(db::Tx& tx, const admin::Actor& a, const db::Channel& cur, const std::string& group_id) {
  if (group_id.empty() || group_id == cur.group_id) return {};
  auto manage = perm::HasOn(tx, a.user_id, perm::kManageChannels);
  if (!manage) return std::unexpected(manage.error());
  if (*manage) return {};
  auto sees = perm::CanAccessGroup(a.user_id, group_id);
  if (!sees) return std::unexpected(sees.error());
  if (!*sees) return fail(std::string(kGroupHiddenCode), std::string(kGroupHiddenMessage));
  return {};
}

Refusal channelMissing() { return refuse(404, "NOT_FOUND", "Channel not found"); }

// Who may change or delete a channel: managers; else its owner members (private) or
// its creator (public), as long as the user can see it. A channel deleted since the
// caller read it is missing.
std::optional<Refusal> mayManage(const admin::Actor& a, const db::Channel& c, bool update) {
  auto sm = perm::CanSeeOrManageChannel(a.user_id, c.id);
  if (!sm && sm.error().code == perm::kNotFoundCode) return channelMissing();
  if (!sm) return refuse(500, "INTERNAL_ERROR", "Failed to check channel access");
  if (!sm->can_see) return refuse(403, "FORBIDDEN", "Access denied");
  if (sm->can_manage) return std::nullopt;
  if (c.is_private == 1) {
    auto owner = perm::IsChannelOwner(a.user_id, c.id);
    if (!owner) return refuse(500, "INTERNAL_ERROR", "Failed to check ownership");
    if (!*owner)
      return refuse(403, "FORBIDDEN",
                    update ? "Only channel owner can update private channels" : "Only channel owner can delete private channels");
    return std::nullopt;
  }
  if (c.created_by != a.user_id)
    return refuse(403, "FORBIDDEN",
                  update ? "Only the channel creator can update this channel" : "Only the channel creator can delete this channel");
  return std::nullopt;
}

// The channel as it is now, read under its row lock: the caller's copy may predate a
// change or the deletion that committed before the lock was taken.
admin::Outcome<db::Channel> currentChannel(db::Db& db, const admin::Actor& a, const std::string& id) {
  auto c = db::find<db::Channel>(db, id);
  if (!c) return std::unexpected(storeFailure(a, "read", "Failed to query channel", c.error()));
  if (!*c) return std::unexpected(channelMissing());
  return std::move(**c);
}

// Subtype and config as stored for the type; a refusal when they do not fit.
std::optional<Refusal> settleTypeConfig(db::Db& db, const admin::Actor& a, NewChannel& c) {
  if (c.type == "multi") {
    if (!db::is_valid_multi_subtype(c.subtype)) {
      Refusal r = refuse(400, "BAD_REQUEST", kInvalidMultiSubtype);
      r.details = json::object{{"valid_subtypes", stringArray(db::all_multi_subtype_strings())}};
      return r;
    }
    if (c.subtype == "io") {
      auto canon = cjson::CanonicalIOChannelConfig(c.config);
      if (!canon) return refuse(400, "BAD_REQUEST", canon.error().message);
      c.config = std::move(*canon);
    }
  } else if (c.type == "page") {
    auto check = ValidatePageChannelConfig(db, a.user_id, c.config);
    if (!check.code.empty()) return pageCheckRefusal(check);
    c.subtype.clear();
    c.config = std::move(check.config);
  } else {
    c.subtype.clear();
    c.config.clear();
  }
  return std::nullopt;
}

// One collected column change.
struct ColumnUpdate {
  std::string column;
  db::Value value;
};

// "map[col:value ...]" in ascending column order, texts unquoted.
std::string updatesText(std::vector<ColumnUpdate> ups) {
  std::sort(ups.begin(), ups.end(), [](const ColumnUpdate& a, const ColumnUpdate& b) { return a.column < b.column; });
  std::string out = "map[";
  for (size_t i = 0; i < ups.size(); ++i) {
    if (i) out += ' ';
    out += ups[i].column;
    out += ':';
    if (auto* s = std::get_if<std::string>(&ups[i].value)) out += *s;
    else if (auto* n = std::get_if<int64_t>(&ups[i].value)) out += std::to_string(*n);
  }
  out += ']';
  return out;
}

// The column list of a change, each value checked; a refusal at the first that fails.
admin::Outcome<std::vector<ColumnUpdate>> collectUpdates(db::Db& db, const admin::Actor& a, const db::Channel& ch,
                                                         const ChannelChange& b) {
  std::vector<ColumnUpdate> ups;
  if (b.name) {
    if (!validName(*b.name)) return std::unexpected(refuse(400, "BAD_REQUEST", kChannelNameRule));
    if (str::has_control(*b.name)) return std::unexpected(refuse(400, "BAD_REQUEST", kChannelNameControl));
    ups.push_back({"name", *b.name});
  }
  if (b.position) ups.push_back({"position", *b.position});
  if (b.retention_limit) {
    if (*b.retention_limit < 0)
      return std::unexpected(refuse(400, "BAD_REQUEST", "retention_limit must be 0 (unlimited) or more"));
    ups.push_back({"retention_limit", *b.retention_limit});
  }
  if (b.group_id) ups.push_back({"group_id", *b.group_id});
  if (b.is_private) ups.push_back({"is_private", int64_t(*b.is_private ? 1 : 0)});
  if (b.config) {
    std::string config = *b.config;
    if (ch.type == "page") {
      auto check = ValidatePageChannelConfig(db, a.user_id, config);
      if (!check.code.empty()) return std::unexpected(pageCheckRefusal(check));
      config = std::move(check.config);
    } else if (ch.type == "multi" && ch.subtype == "io") {
      auto canon = cjson::CanonicalIOChannelConfig(config);
      if (!canon) return std::unexpected(refuse(400, "BAD_REQUEST", canon.error().message));
      config = std::move(*canon);
    }
    ups.push_back({"config", std::move(config)});
  }
  return ups;
}

// Inside the change's transaction: the columns, then the membership a privacy change
// implies, then the audit row. `known` gets the row as committed.
Status writeUpdate(db::Tx& tx, const admin::Actor& a, const db::Channel& ch, const ChannelChange& b,
                   const std::vector<ColumnUpdate>& ups, bool exposure, std::optional<db::Channel>& known) {
  auto cur = db::find<db::Channel>(tx, ch.id);
  if (!cur) return std::unexpected(cur.error());
  if (!*cur) return fail(std::string(kChannelGoneCode), "channel deleted meanwhile");
  if (auto live = admin::RequireLiveActor(tx, a); !live) return live;
  if ((*cur)->type == "page" && exposure) {
    if (auto ok = requirePageExposureKey(tx, a.user_id); !ok) return ok;
  }
  const int64_t was_private = (*cur)->is_private;
  if (b.group_id) {
    if (auto g = checkGroupExists(tx, *b.group_id); !g) return g;
    if (auto g = checkMoverSeesGroup(tx, a, **cur, *b.group_id); !g) return g;
  }
  if (!ups.empty()) {
    std::string sql = "UPDATE channels SET ";
    std::vector<db::Value> args;
    for (size_t i = 0; i < ups.size(); ++i) {
      if (i) sql += ", ";
      sql += ups[i].column + " = ?";  // column names come from the list above, never from the request
      args.push_back(ups[i].value);
    }
    sql += " WHERE id = ?";
    args.emplace_back(ch.id);
    auto r = tx.exec_v(sql, args);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return fail(std::string(kChannelGoneCode), "channel deleted meanwhile");
  }
  if (b.is_private && *b.is_private && was_private != 1) {
    auto seed = perm::OwnerSeedForPrivateChannel(tx, (*cur)->created_by, a.user_id);
    if (!seed) return std::unexpected(seed.error());
    if (!seed->owner_id.empty()) {
      db::ChannelMember m;
      m.channel_id = ch.id;
      m.user_id = seed->owner_id;
      m.role = "owner";
      if (auto ins = db::insert(tx, m, db::OnConflict::Ignore); !ins) return ins;
    }
  }
  if (b.is_private && !*b.is_private && was_private == 1) {
    if (auto r = tx.exec("DELETE FROM channel_members WHERE channel_id = ?", ch.id); !r)
      return std::unexpected(r.error());
  }
  if (auto r = admin::audit_tx(tx, a, "update_channel", "channel", ch.id, "updates: " + updatesText(ups)); !r) return r;
  auto after = db::find<db::Channel>(tx, ch.id);
  if (!after) return std::unexpected(after.error());
  if (*after) known = std::move(**after);
  return {};
}

// A running app room learns the new io_settings of its channel.
void notifyIOSettings(const ChannelDeps& deps, const db::Channel& rec) {
  if (rec.subtype != "io" || !deps.notify_settings_change) return;
  json::error_code ec;
  json::value cfg = json::parse(rec.config, ec);
  if (!ec && cfg.is_object()) {
    if (auto* s = cfg.as_object().if_contains("io_settings")) deps.notify_settings_change(rec.id, json::serialize(*s));
  }
}

}  // namespace

admin::Outcome<db::Channel> CreateChannel(const ChannelDeps& deps, const admin::Actor& actor, NewChannel req) {
  db::Db& db = *deps.db;
  if (!validName(req.name)) return std::unexpected(refuse(400, "BAD_REQUEST", kChannelNameRule));
  if (str::has_control(req.name)) return std::unexpected(refuse(400, "BAD_REQUEST", kChannelNameControl));
  if (req.retention_limit < 0)
    return std::unexpected(refuse(400, "BAD_REQUEST", "retention_limit must be 0 (unlimited) or more"));
  if (!db::is_valid_channel_type(req.type)) {
    Refusal r = refuse(400, "BAD_REQUEST", kInvalidChannelType);
    r.details = json::object{{"valid_types", stringArray(db::all_channel_type_strings())}};
    return std::unexpected(r);
  }
  if (auto r = settleTypeConfig(db, actor, req)) return std::unexpected(*r);

  db::Channel c;
  c.id = req.id.empty() ? crypto::uuid_v4() : req.id;
  c.name = req.name;
  c.type = req.type;
  c.subtype = req.subtype;
  c.config = req.config;
  c.group_id = req.group_id;
  c.is_private = req.is_private ? 1 : 0;
  c.retention_limit = req.retention_limit;
  c.created_by = actor.user_id;

  auto st = db.transaction([&](db::Tx& tx) -> Status {
    // The creator is named by the row (and owns a private channel): an account removed
    // meanwhile creates nothing.
    if (auto live = admin::RequireLiveActor(tx, actor); !live) return live;
    if (auto g = checkGroupExists(tx, c.group_id); !g) return g;
    if (req.position) {
      c.position = *req.position;
    } else {
      auto top = tx.scalar_int("SELECT COALESCE(MAX(position), 0) FROM channels");
      if (!top) return std::unexpected(top.error());
      c.position = top->value_or(0) + 1;
    }
    if (auto ins = db::insert(tx, c); !ins) return ins;
    if (c.is_private != 1) return {};
    db::ChannelMember m;
    m.channel_id = c.id;
    m.user_id = actor.user_id;
    m.role = "owner";
    return db::insert(tx, m);
  });
  if (!st) {
    if (admin::IsActorGone(st.error())) return std::unexpected(admin::ActorGone());
    if (st.error().code == kGroupMissingCode) return std::unexpected(refuse(400, "BAD_REQUEST", kGroupMissingMessage));
    return std::unexpected(storeFailure(
        actor, "create", c.is_private == 1 ? "Failed to create private channel" : "Failed to create channel", st.error()));
  }
  // The stored row (its time stamp as the store keeps it).
  if (auto back = db::find<db::Channel>(db, c.id); back && *back) c = std::move(**back);

  ws::BroadcastChannelToViewers(db, "CHANNEL_CREATE", ws::ChannelPayload(c), c);
  admin::audit(db, actor, "create_channel", "channel", c.id, fmt::format("name: {}, type: {}", c.name, c.type));
  return c;
}

admin::Outcome<db::Channel> UpdateChannel(const ChannelDeps& deps, const admin::Actor& actor,
                                          const db::Channel& read, const ChannelChange& b) {
  db::Db& db = *deps.db;
  // From the checks through the events, so the channel's events leave in commit order
  // (an update is never announced after the channel's deletion).
  std::lock_guard row(common::RowLock(common::RowKind::Channel, read.id));
  auto current = currentChannel(db, actor, read.id);
  if (!current) return std::unexpected(current.error());
  const db::Channel& ch = *current;
  if (auto r = mayManage(actor, ch, true)) return std::unexpected(*r);

  const bool exposure = b.is_private.has_value() || b.group_id.has_value();
  if (ch.type == "page" && exposure) {
    auto ok = perm::Has(actor.user_id, perm::kManageContent);
    if (!ok) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Permission check failed"));
    if (!*ok) return std::unexpected(pageExposureRefusal());
  }
  auto ups = collectUpdates(db, actor, ch, b);
  if (!ups) return std::unexpected(ups.error());

  std::optional<ws::ChannelAudience> audience;
  if (exposure) audience = ws::SnapshotChannelAudience(db, {ch});

  std::optional<db::Channel> known;
  auto st = db.transaction([&](db::Tx& tx) { return writeUpdate(tx, actor, ch, b, *ups, exposure, known); });
  if (!st) {
    if (st.error().code == kChannelGoneCode) return std::unexpected(channelMissing());
    if (admin::IsActorGone(st.error())) return std::unexpected(admin::ActorGone());
    if (isPageExposureRefusal(st.error())) return std::unexpected(pageExposureRefusal());
    if (st.error().code == kGroupMissingCode) return std::unexpected(refuse(400, "BAD_REQUEST", kGroupMissingMessage));
    if (st.error().code == kGroupHiddenCode) return std::unexpected(refuse(403, "FORBIDDEN", kGroupHiddenMessage));
    return std::unexpected(storeFailure(actor, "update", "Failed to update channel", st.error()));
  }

  if (audience) audience->RequestVoiceRecheck();

  // The change is committed with its audit row; a failed reload falls back to the
  // record the transaction read back.
  db::Channel rec;
  auto reread = db::find<db::Channel>(db, ch.id);
  if (reread && *reread) {
    rec = std::move(**reread);
  } else if (known) {
    log::error("[channel] reload after update failed",
               {{"req_id", json::value(actor.request_id)},
                {"channel_id", json::value(ch.id)},
                {"error", json::value(reread ? std::string("record not found") : reread.error().message)}});
    rec = *known;
  } else {
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to reload channel"));
  }

  auto payload_of = [](const db::Channel& c) -> json::value { return ws::ChannelPayload(c); };
  if (audience) {
    // The voice re-check was requested above; the diff itself asks once more.
    audience->Broadcast({rec}, payload_of);
  } else {
    ws::BroadcastChannelToViewers(db, "CHANNEL_UPDATE", ws::ChannelPayload(rec), rec);
  }
  if (b.config) notifyIOSettings(deps, rec);
  return rec;
}

admin::Outcome<void> DeleteChannel(const ChannelDeps& deps, const admin::Actor& actor, const db::Channel& read) {
  db::Db& db = *deps.db;
  // Held through the events: the channel's updates and member changes committed
  // before are announced before CHANNEL_DELETE, and the audience snapshot below sees
  // every member they added.
  std::lock_guard row(common::RowLock(common::RowKind::Channel, read.id));
  auto current = currentChannel(db, actor, read.id);
  if (!current) return std::unexpected(current.error());
  const db::Channel& ch = *current;
  if (auto r = mayManage(actor, ch, false)) return std::unexpected(*r);

  // Sends into the channel that are storing finish (answer and events included) before
  // the rows go; sends after this find no channel.
  chat::ChannelGatePass gate = chat::EnterChannelForRemoval(ch.id);
  std::optional<ws::ChannelAudience> audience;
  if (ws::ChannelNeedsAudienceFilter(db, ch)) audience = ws::SnapshotChannelAudience(db, {ch});

  std::vector<std::string> files;
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    // Every row that belongs to the channel goes with it.
    static constexpr const char* kByChannel[] = {
        "DELETE FROM channel_members WHERE channel_id = ?",
        "DELETE FROM note_contents WHERE channel_id = ?",
        "DELETE FROM note_editors WHERE channel_id = ?",
        "DELETE FROM note_editor_groups WHERE channel_id = ?",
        "DELETE FROM channel_reads WHERE channel_id = ?",
        "DELETE FROM channel_settings WHERE channel_id = ?",
        "DELETE FROM channel_user_groups WHERE channel_id = ?",
        "DELETE FROM wh_ip_publishers WHERE channel_id = ?",
        "DELETE FROM wh_ip_publisher_groups WHERE channel_id = ?",
        "DELETE FROM forum_posts WHERE channel_id = ?",
        "DELETE FROM forum_channel_settings WHERE channel_id = ?",
    };
    for (const char* sql : kByChannel)
      if (auto r = tx.exec(sql, ch.id); !r) return std::unexpected(r.error());
    auto names = db::delete_messages_for_target(tx, "channel", ch.id);
    if (!names) return std::unexpected(names.error());
    files = std::move(*names);
    auto gone = tx.exec("DELETE FROM channels WHERE id = ?", ch.id);
    if (!gone) return std::unexpected(gone.error());
    if (*gone == 0) return fail(std::string(kChannelGoneCode), "channel deleted meanwhile");
    if (auto r = tx.exec("UPDATE server_settings SET value = '', updated_at = ? "
                         "WHERE key = 'default_channel_id' AND value = ?",
                         db::time_text(time::now()), ch.id);
        !r)
      return std::unexpected(r.error());
    return {};
  });
  if (!st) {
    if (st.error().code == kChannelGoneCode) return std::unexpected(channelMissing());
    return std::unexpected(storeFailure(actor, "delete", "Failed to delete channel", st.error()));
  }

  utils::remove_upload_files(deps.upload_dir, files);
  chat::NoteLocks().Drop(ch.id);

  if (audience) audience->Broadcast({});
  else hooks::Broadcast("CHANNEL_DELETE", json::object{{"channel_id", ch.id}});
  if (ch.type == "voice") hooks::RecheckVoiceAccess();
  gate.release();

  admin::audit(db, actor, "delete_channel", "channel", ch.id, "name: " + ch.name);
  return {};
}

}  // namespace qirova::channels
