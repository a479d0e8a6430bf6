/*
 * Builds the two heartbeat frames, stamped with an RFC 3339 server time; a HELLO that cannot be
 * queued becomes an error for the caller.
 */
#include "ws/hello.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/timeutil.h"

namespace qirova::ws {
namespace json = boost::json;

Status SendHello(Session& s) {
  auto f = NewEnvelope("HELLO", json::object{{"heartbeat_interval_ms", kHeartbeatIntervalMs},
                                             {"server_time", time::format_rfc3339(time::now())}});
  if (!f) return fail(f.error());
  if (!s.sendRequired(*f)) return fail("session closed or send buffer full");
  return {};
}

void HandlePing(Session& s, std::string_view) {
  // Liveness is recorded before the reply is built, so a failed envelope costs the client its
  // PONG, not its connection.
  s.TouchPing();
  s.ExtendReadDeadline();
  auto f = NewEnvelope("PONG", json::object{{"server_time", time::format_rfc3339(time::now())}});
  if (!f) {
    log::error(fmt::format("Failed to create PONG envelope: {}", f.error().message));
    return;
  }
  s.TrySend(*f);
}

}  // namespace qirova::ws
