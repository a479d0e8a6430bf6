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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/attachments.h"
#include "db/reactions.h"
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
  std::string session_id{};
  std::string ip{};
};

// A refusal: the code, the text and, when the operation has any, the details.
struct Refusal {
  std::string code;
  std::string message;
  std::optional<boost::json::object> details;
};
template <class T>
using Outcome = std::expected<T, Refusal>;

// Where the operations' events go. The base class sends through the event hooks
// (what start-up installs); the gateway passes its hub's own.
class Announcer {
 public:
  virtual ~Announcer() = default;
  // A new channel message (MSG_NEW / CHAN_ACTIVITY).
  virtual void ChannelNews(const hooks::ChannelNews& n) const;
  // The subscribed sessions whose user may see the channel.
  virtual void ToChannel(std::string_view channel_id, std::string_view op, const boost::json::value& p) const;
  // Every session of the user but `skip_session`.
  virtual void ToUser(std::string_view user_id, std::string_view skip_session, std::string_view op,
                      const boost::json::value& p) const;
  // The sessions subscribed under `key` whose user is listed.
  virtual void ToSubscribers(std::string_view key, const std::vector<std::string>& users, std::string_view op,
                             const boost::json::value& p) const;
};

// What the operations need of the process. `announcer` and `spawn` may stay unset:
// events then go through the hooks and background work runs inline.
struct Context {
  db::Db* db = nullptr;
  worker::DBWorker* writer = nullptr;
  cache::MessageCache* cache = nullptr;
  std::string upload_dir = "data/uploads";
  std::shared_ptr<const Announcer> announcer{};
  std::function<void(std::function<void()>)> spawn{};

  const Announcer& announce() const;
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
  // A post an in-server caller makes for the actor (the assistant's bot): stored with
  // this author while every check stays the actor's; no link preview is fetched.
  std::string post_as;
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

// ---- edit, delete, pin, react, read markers ----------------------------------

inline constexpr size_t kMaxEmojiCodePoints = 16;
inline constexpr size_t kMaxReactionKinds = 20;  // different emoji on one message

struct EditRequest {
  int64_t message_id = 0;
  std::string channel_id;
  std::string content;
};
struct EditOutcome {
  std::string content;    // as stored (after banned-word replacement)
  std::string edited_at;  // local time with offset, to the second
};
// The author changes a channel message's text; MSG_EDITED to the channel.
Outcome<EditOutcome> EditMessage(const Context& ctx, const Actor& actor, const EditRequest& req);

struct DeleteRequest {
  int64_t message_id = 0;
  std::string channel_id;
};
// The author (or a holder of moderate_messages) removes a channel message with its
// attachment rows, reactions and upload claims; the files go after the commit.
// MSG_DELETED to the channel. False: the forum rules left nothing to announce.
Outcome<bool> DeleteMessage(const Context& ctx, const Actor& actor, const DeleteRequest& req);

struct PinRequest {
  std::string channel_id;
  int64_t message_id = 0;
};
struct PinState {
  int64_t is_pinned = 0;
  std::string pinned_by;
  std::optional<std::string> pinned_at;  // local time with offset; none after an unpin
};
// Toggles the pin of a channel message; MSG_PIN_UPDATE to the channel.
Outcome<PinState> PinMessage(const Context& ctx, const Actor& actor, const PinRequest& req);
// The pin event's body: {channel_id (or dm_id), is_pinned, message_id, pinned_at, pinned_by}.
boost::json::object PinPayload(std::string_view id_key, std::string_view id, int64_t message_id, const PinState& st);

struct ReactRequest {
  std::string channel_id;
  int64_t message_id = 0;
  std::string emoji;
};
// Toggles the actor's reaction; MSG_REACT_UPDATE with the whole list to the channel.
Outcome<std::vector<db::ReactionGroup>> React(const Context& ctx, const Actor& actor, const ReactRequest& req);

struct MarkReadRequest {
  std::string channel_id;  // a channel or a conversation id
  int64_t last_read_message_id = 0;
};
// Raises the actor's read marker (never lowers it) through the writer; `stored`
// runs next (the caller's acknowledgement), then the actor's other sessions get
// READ_STATE_SYNC.
Outcome<void> MarkRead(const Context& ctx, const Actor& actor, const MarkReadRequest& req,
                       const std::function<void()>& stored = {});
// The REST form: the same checks (a failed channel check reads "failed to verify
// access", refusals carry no details), one conditional upsert written directly, no event.
Outcome<void> MarkReadQuietly(const Context& ctx, const Actor& actor, const MarkReadRequest& req);
// The user's markers: {channel_id, user_id, last_read_message_id, updated_at}.
Result<boost::json::array> ListReadMarkers(db::Querier& q, std::string_view user_id);
// {channel_id, last_read_message_id}: MARK_READ_ACK and READ_STATE_SYNC.
boost::json::object ReadStatePayload(const MarkReadRequest& req);

// Whether the user is one of the conversation's two participants; a missing
// conversation is an error with perm::kNotFoundCode.
Result<bool> CanAccessDM(db::Querier& q, std::string_view user_id, std::string_view dm_id);

// A channel setting with its built-in default for a missing row; a failed read is
// an error, so that a gate never opens because the database could not be read.
Result<std::string> ChannelSettingChecked(db::Querier& q, std::string_view channel_id, std::string_view key);
// The same, answered from memory while the settings table is unchanged (only for
// the database bound to the permission engine; others are read every time).
Result<std::string> ChannelSettingCached(db::Db& db, std::string_view channel_id, std::string_view key);

// Text or null for an empty text (payload members that are null when empty).
boost::json::value TextOrNull(const std::string& s);

}  // namespace qirova::chat
