/*
 * Keeps the table of live pushes under a shared mutex: lookups take a shared lock and hand out
 * copies, while changes take an exclusive one.
 */
#include "voice/whip_sessions.h"

#include <thread>

namespace qirova::voice {

std::string WHIPPublisherID(std::string_view channel_id) { return "whip-" + std::string(channel_id); }

Error ErrWHIPStoppedDuringSetup() {
  return Error{std::string(kWHIPStoppedCode), "WHIP session was stopped during setup"};
}
bool IsWHIPStoppedDuringSetup(const Error& e) { return e.code == kWHIPStoppedCode; }

void WHIPManager::AddSession(WHIPSession s) {
  std::unique_lock lk(mu);
  auto id = s.ID;
  // A session added under an id already in the table replaces the old entry.
  sessions[id] = std::move(s);
}

std::optional<WHIPSession> WHIPManager::GetSession(const std::string& id) const {
  std::shared_lock lk(mu);
  auto it = sessions.find(id);
  if (it == sessions.end()) return std::nullopt;
  return it->second;
}

void WHIPManager::RemoveSession(const std::string& id, bool close_async) {
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    std::unique_lock lk(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    // Moving the pointer out and erasing the entry under one lock lets only one of two concurrent
    // removals close the connection.
    pc = std::move(it->second.PC);
    sessions.erase(it);
  }
  if (!pc) return;
  // The thread holds its own copy of the pointer, keeping the connection alive until close()
  // returns.
  if (close_async) std::thread([pc] { pc->close(); }).detach();
  else pc->close();
}

std::vector<std::string> WHIPManager::sessionIDsForChannel(const std::string& channel_id) const {
  std::shared_lock lk(mu);
  std::vector<std::string> ids;
  for (auto& [id, s] : sessions)
    if (s.ChannelID == channel_id) ids.push_back(id);
  return ids;
}

size_t WHIPManager::size() const {
  std::shared_lock lk(mu);
  return sessions.size();
}

}  // namespace qirova::voice
