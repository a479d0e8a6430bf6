#pragma once
// Message operations, with no transport in them. Each operation takes the actor
// and a request and answers an outcome or a typed refusal; the gateway, REST
// routes and callers inside the server (the assistant, apps) encode those in their
// own form. Events go out through an announcer (the event hooks by default).
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/attachments.h"
#include "db/schema_channels.h"
#include "db/sqlite.h"
#include "hooks/hooks.h"

namespace qirova::worker {
class DBWorker;
}
namespace qirova::cache {
class MessageCache;
}

namespace qirova::chat {

inline constexpr size_t kMaxMessageBytes = 10000;
inline constexpr size_t kMaxMentions = 50;

// Who acts. `session_id` names the gateway session the request came from (its own
// answer replaces the event that session would otherwise get); empty elsewhere.
struct Actor {
  std::string user_id;
  std::string session_id;
  std::string ip;
};

// A refusal: the code, the text and, when the operation has any, the details.
struct Refusal {
  std::string code;
  std::string message;
  std::optional<boost::json::object> details;
};
template <class T>
using Outcome = std::expected<T, Refusal>;

// What the operations need of the process. `announce` and `spawn` may stay unset:
// events then go through hooks::AnnounceChannelNews and background work runs inline.
struct Context {
  db::Db* db = nullptr;
  worker::DBWorker* writer = nullptr;
  cache::MessageCache* cache = nullptr;
  std::string upload_dir = "data/uploads";
  std::function<void(const hooks::ChannelNews&)> announce;
  std::function<void(std::function<void()>)> spawn;

  void announceNews(const hooks::ChannelNews& n) const;
  void background(std::function<void()> fn) const;
};

struct SendRequest {
  std::string client_msg_id;
  std::string channel_id;
  std::string content;
  std::string attachment_url;  // older single-attachment form
  std::vector<db::AttachmentDTO> attachments;
  std::vector<std::string> mentions;
  std::optional<int64_t> reply_to_id;
  bool is_spoiler = false;
};

struct SendOutcome {
  db::Message message;  // as stored (or the earlier one on a resend)
  std::vector<db::AttachmentDTO> attachments;
  bool is_new = false;
  std::string created_at;  // RFC 3339 to the second
};

// A chat message into a text channel: the checks, the store through the single
// writer (a resend of a client message id answers with the stored message), the
// cache append and, for a new message, MSG_NEW / CHAN_ACTIVITY to the viewers.
// `stored` runs once the writer has answered, before the cache append and the
// events, so the caller's acknowledgement goes out first.
using StoredFn = std::function<void(const SendOutcome&)>;
Outcome<SendOutcome> SendMessage(const Context& ctx, const Actor& actor, SendRequest req, const StoredFn& stored = {});

// A channel setting with its built-in default for a missing row; a failed read is
// an error, so that a gate never opens because the database could not be read.
Result<std::string> ChannelSettingChecked(db::Querier& q, std::string_view channel_id, std::string_view key);
// The same, answered from memory while the settings table is unchanged (only for
// the database bound to the permission engine; others are read every time).
Result<std::string> ChannelSettingCached(db::Db& db, std::string_view channel_id, std::string_view key);

// Text or null for an empty text (payload members that are null when empty).
boost::json::value TextOrNull(const std::string& s);

}  // namespace qirova::chat
