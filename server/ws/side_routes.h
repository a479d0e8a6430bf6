#pragma once
// The side sockets' HTTP entry points: GET /ws/admin-monitor (the traffic monitor)
// and their shared admission. Refusals are JSON {"error": text} before any upgrade.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.h"
#include "ws/hub.h"

namespace qirova::ws {

// Unregisters the side socket when the last holder lets go (every way out).
struct SideRegistration {
  SideRegistration(SideSockets& r, SideSocketPtr s) : reg(r), sock(std::move(s)) {}
  SideRegistration(const SideRegistration&) = delete;
  SideRegistration& operator=(const SideRegistration&) = delete;
  ~SideRegistration() { reg.remove(sock); }
  SideSockets& reg;
  SideSocketPtr sock;
};

// Token, registration, account and credential checks, then `access`; on refusal it
// has answered (401 / 403 `forbidden` / 500 `check_failed`, or the same 403 when
// `check_failed` is empty) and returns null.
std::shared_ptr<SideRegistration> AdmitSideSocket(http::Ctx& ctx, Hub& hub, std::string_view secret,
                                                  const AccessTest& access, std::string_view forbidden,
                                                  std::string_view check_failed);
void RefuseSide(http::Ctx& ctx, int status, std::string_view text);

// manage_system (owners and administrators hold every key; banned users none).
Result<bool> MonitorAccess(std::string_view user_id);

http::HandlerFn AdminMonitorHandler(std::string secret, Hub& hub);

}  // namespace qirova::ws
