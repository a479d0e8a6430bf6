#pragma once
// Creating, changing and deleting a channel without a transport: the channel routes
// and the assistant's tools both end here, so their checks cannot drift apart. The
// acting user's rights decide; the audit row may name another actor (admin::Actor).
// Refusals carry the status, code, message and details the routes answer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/service.h"
#include "common/result.h"
#include "db/schema_channels.h"
#include "db/sqlite.h"

namespace qirova::io {
class Manager;
}

namespace qirova::channels {

// The channel operations' collaborators (routes and assistant tools alike).
struct ChannelDeps {
  db::Db* db = nullptr;
  std::string upload_dir{};  // a deleted channel's attachment files are removed here
  // The app manager's hand-over of changed io_settings to a running app room
  // (channel id, raw JSON of io_settings); empty while there is no app manager.
  std::function<void(std::string_view channel_id, std::string_view io_settings_json)> notify_settings_change{};
};

// The hand-over of changed io_settings to the app manager's running room (null: none).
std::function<void(std::string_view, std::string_view)> IOSettingsNotifier(io::Manager* apps);

// The channels the user may see (all of them for administrators), by position.
Result<std::vector<db::Channel>> ListVisibleChannels(db::Db& db, std::string_view user_id);

// Refusal texts other callers recognise.
inline constexpr std::string_view kChannelNameRule = "Channel name must be 1-20 characters";
inline constexpr std::string_view kInvalidChannelType = "Invalid channel type";
inline constexpr std::string_view kInvalidMultiSubtype = "Invalid multi-function channel subtype";
inline constexpr std::string_view kGroupMissingMessage = "group_id does not exist";

struct NewChannel {
  std::string id;  // empty: a random UUID
  std::string name, type, subtype, config, group_id;
  std::optional<int64_t> position;  // none: one above the highest position
  int64_t retention_limit = 0;
  bool is_private = false;
};
// Name, type and config rules (page channels need manage_content), the row and, for a
// private channel, its creator as "owner" member in one transaction; CHANNEL_CREATE to
// those who may see it; audit "create_channel".
admin::Outcome<db::Channel> CreateChannel(const ChannelDeps& deps, const admin::Actor& actor, NewChannel req);

// Members left unset are not changed.
struct ChannelChange {
  std::optional<std::string> name, config, group_id;
  std::optional<int64_t> position, retention_limit;
  std::optional<bool> is_private;
  bool empty() const { return !name && !config && !group_id && !position && !retention_limit && !is_private; }
};
// The management rule, the page-visibility rule, the value rules, then one transaction
// (owner seeding or membership clearing on a privacy change, audit "update_channel");
// each user gets the create/update/delete his view needs. An empty change still writes
// its audit row ("updates: map[]"). The record after the change. `ch` is the caller's
// read; the channel is read again under its row lock (gone by then: 404).
admin::Outcome<db::Channel> UpdateChannel(const ChannelDeps& deps, const admin::Actor& actor,
                                          const db::Channel& ch, const ChannelChange& change);

// The management rule, then the channel with every row that belongs to it in one
// transaction; attachment files after the commit; CHANNEL_DELETE to those who could
// see it; audit "delete_channel". Holds the channel's row lock throughout.
admin::Outcome<void> DeleteChannel(const ChannelDeps& deps, const admin::Actor& actor, const db::Channel& ch);

}  // namespace qirova::channels
