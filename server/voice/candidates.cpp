/*
 * Keeps the announced addresses in one mutex-guarded state that copies share, so a public address
 * set through one copy appears in the next list taken from another.
 */
#include "voice/candidates.h"

#include <algorithm>

namespace qirova::voice {

HostCandidates::HostCandidates(uint16_t port, std::vector<rtc::Address> interfaces) : s_(std::make_shared<State>()) {
  s_->port = port;
  s_->interfaces = std::move(interfaces);
}

std::vector<rtc::Address> HostCandidates::list() const {
  if (!s_) return {};
  std::lock_guard lock(s_->mu);
  std::vector<rtc::Address> out = s_->interfaces;
  if (s_->pub && std::find(out.begin(), out.end(), *s_->pub) == out.end()) out.push_back(*s_->pub);
  return out;
}

bool HostCandidates::set_public(std::optional<rtc::Address> ip) {
  if (!s_) return false;
  if (ip && ip->v6) ip.reset();
  std::lock_guard lock(s_->mu);
  // Set before the comparison, so the same IP given with a different port does not count as a
  // change.
  if (ip) ip->port = s_->port;
  if (ip == s_->pub) return false;
  s_->pub = ip;
  return true;
}

std::optional<rtc::Address> HostCandidates::public_address() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->pub;
}

}  // namespace qirova::voice
