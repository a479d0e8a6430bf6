#pragma once
// One turn of the assistant: a direct message to the bot is answered with a bounded
// loop of model calls and tool calls under the asker's own rights, and the answer (or
// a notice) is posted back as a bot message.
#include <string>
#include <vector>

#include "ai/llm.h"

namespace qirova::ai {

class Service;

// Installs the turn runner on the service class: turns run on the assistant's own pool
// (at most kMaxTurnsInFlight at once, later ones wait in arrival order).
inline constexpr size_t kMaxTurnsInFlight = 64;
void InstallAgent();
// Lets queued turns finish and joins the pool (shutdown).
void StopAgent();

// One turn, on the calling thread.
void HandleMessage(Service& svc, const std::string& user, const std::string& dm_id, int64_t message_id,
                   const std::string& content);

bool looksLikeHallucinatedAction(std::string_view text);
std::string redactToolResultForLog(std::string_view tool, const std::string& result);
// Cut to n bytes on a character boundary, then the marker.
std::string cutForLog(const std::string& s, size_t n);

}  // namespace qirova::ai
