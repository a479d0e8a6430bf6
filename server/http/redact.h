#pragma once
// Keeps credentials out of the log: every URL that is logged passes through these.
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "http/context.h"

namespace qirova::http {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// Query items whose name contains "token" (any case, or whose name does not decode)
// get "=[REDACTED]"; other items stay as written.
std::string redact_query(std::string_view raw_query);
// Any text: its query part (after the first "?") is redacted as above, then every
// "token=<value>" and every "/_t/<ticket>" segment.
std::string RedactURL(std::string_view text);
// The request URL as sent (escaped path plus redacted query), with the same rules.
std::string RedactRequestURL(const Request& req);

// The request's own secrets: token-like query values and the Authorization value
// (and its credential without the scheme).
std::vector<std::string> request_secrets(const Request& req);
// Replaces every occurrence of a secret of 12 bytes or more by "[REDACTED]", then RedactURL.
std::string scrub(std::string_view text, const std::vector<std::string>& secrets);

// The redacted URL that the access log stored on entry, else RedactRequestURL.
std::string logged_url(const Ctx& ctx);

// One structured record tagged with the request id ("req_id") when the request has one.
template <class... A>
void LogWithReq(const Ctx* ctx, log::Level lvl, std::string_view msg, A&&... attrs) {
  if (ctx && !ctx->request_id.empty())
    log::record(lvl, msg, {log::Attr{"req_id", boost::json::string(ctx->request_id)}, log::Attr(std::forward<A>(attrs))...});
  else
    log::record(lvl, msg, {log::Attr(std::forward<A>(attrs))...});
}

}  // namespace qirova::http
