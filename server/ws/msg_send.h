#pragma once
// "MSG_SEND": a chat message into a text channel. Checks the payload, the
// sender's sight of the channel, the channel's send switch, the forum rules,
// banned words, stickers, attachments and the channel's file space; stores the
// message through the single writer (a resend of a client message id answers
// with the stored message); acknowledges the sender with "MSG_ACK"; and for a
// new message appends it to the channel's cache and sends "MSG_NEW" to the
// subscribed sessions that may see the channel, "CHAN_ACTIVITY" to the others.
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/sqlite.h"
#include "ws/session.h"

namespace qirova::ws {

inline constexpr size_t kMaxMessageBytes = 10000;
inline constexpr size_t kMaxMentions = 50;

void HandleMsgSend(Session& s, std::string_view d);

// Adds "MSG_SEND" to the operation table.
void RegisterMsgSendOps();

// A channel setting with its built-in default for a missing row; unlike
// db::GetChannelSettingOrDefault a failed read is an error, so that a gate
// never opens because the database could not be read.
Result<std::string> ChannelSettingChecked(db::Querier& q, std::string_view channel_id, std::string_view key);

}  // namespace qirova::ws
