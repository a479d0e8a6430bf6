#pragma once
// The global middleware, in the order start-up installs them: access log, recovery,
// request id, cross-origin policy (then the IP-ban check of the rate-limit area).
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/repeat_log.h"
#include "http/context.h"

namespace qirova::http {

// The bracketed word that starts every access-log line; the log viewer looks for it.
inline constexpr std::string_view kAccessLogTag = "[ACCESS]";

// One line per request through `w` (null: the process log writer at the time of writing)
// while `enabled` answers true:
// [ACCESS] 2026/01/02 - 15:04:05 | 200 |       850µs |       127.0.0.1 | GET     "/api/ping"
HandlerFn AccessLogMiddleware(std::shared_ptr<log::Writer> w, std::function<bool()> enabled);
// Catches what a later handler throws: one "panic recovered" record (scrubbed of the
// request's secrets) and status 500 with no body unless a response was already written.
HandlerFn RecoveryMiddleware();
// The record of requests whose client left before the request or its answer was through
// ("request connection broke"): the network layer's, where RecoveryMiddleware counts a
// handler's write that failed for it (Ctx::broken_log).
log::RepeatShape broken_request_shape();
// A fresh 8-hex-character id in ctx.request_id and the X-Request-ID header.
HandlerFn RequestIDMiddleware();
// Cross-origin policy: same-host and local origins (localhost, 127.0.0.1, ::1, "null")
// are allowed; any other Origin gets 403 with no body; allowed preflights get 204.
HandlerFn LocalOriginMiddleware();
// A WebSocket upgrade refused for its Origin: one WARN record naming the Origin and Host
// headers that did not match (a proxy that rewrites Host shows here) at the first of a spell,
// the rest counted by address in one record per 10 s (log::RepeatLog). Written by the
// cross-origin policy above and by the upgrade handlers' own origin checks.
bool is_websocket_upgrade(const Request& req);
void LogRefusedUpgradeOrigin(const Ctx& ctx);
// Sets Strict-Transport-Security to `value` (TLS modes only).
HandlerFn HSTSMiddleware(std::string value);

// Helpers exposed for tests and for the log viewer's parser.
std::string new_request_id();
bool origin_allowed(std::string_view origin);
std::string format_latency(int64_t nanos);  // "850µs", "12.5ms", "1m30s"
std::string quote_text(std::string_view s);  // double-quoted with backslash escapes
std::string format_access_line(int64_t end_unix_ns, int status, int64_t latency_ns, std::string_view client_ip,
                               std::string_view method, std::string_view url, std::string_view proto = {});

}  // namespace qirova::http
