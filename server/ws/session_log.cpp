/*
 * Throttles two kinds of session record through a RepeatLog each, with the user as the key, the
 * session as the source and the cause or error as the kind. CloseLog describes its output with a
 * Shape and leaves the wording to the RepeatLog, while UnreadableLog passes a write function of
 * its own because its first text depends on the fields of the event. In both, the fields of an
 * event are built by a callback handed to add together with the counting keys.
 */
#include "ws/session_log.h"

namespace qirova::ws {
namespace json = boost::json;

CloseLog::CloseLog(std::chrono::milliseconds window, log::RepeatLog::After after, log::RepeatLog::Clock clock)
    : log_(log::RepeatLog::Shape{.msg = kFirst,
                                 .later_msg = kLater,
                                 .count = "count",
                                 .key = "user",
                                 .keys = "accounts",
                                 .sources = "sessions",
                                 .kinds = "causes",
                                 .address = "ip",
                                 .addresses = "addresses",
                                 .key_count = "distinct_accounts",
                                 .address_count = "distinct_addresses"},
           log::RepeatLog::Options{.every = window, .clock = std::move(clock), .after = std::move(after)}) {}

// The detail callback captures the parameters by reference, so it can run only while this call is
// in progress; keeping it for later would leave dangling references.
void CloseLog::record(std::string_view cause, const std::string& session_id, const std::string& user_id,
                      size_t queue_depth, std::string_view ip) {
  log_.add({.key = user_id, .source = session_id, .kind = cause, .address = ip, .detail = [&] {
              return json::object{{"cause", cause},
                                  {"user", user_id},
                                  {"session", session_id},
                                  {"queue_depth", static_cast<int64_t>(queue_depth)}};
            }});
}

namespace {
// The first names its parse error in its text, as a single unreadable message always did.
log::RepeatLog::Write unreadable_write() {
  // No msg or later_msg here: the returned function chooses the text itself and uses the shape for
  // the field names and the level.
  log::RepeatLog::Shape shape{.count = "count",
                              .key = "user",
                              .keys = "accounts",
                              .sources = "sessions",
                              .kinds = "errors",
                              .address = "ip",
                              .addresses = "addresses",
                              .key_count = "distinct_accounts",
                              .address_count = "distinct_addresses",
                              .level = log::Level::Info};
  // The shape is captured by copy because the function outlives this call.
  return [shape](const log::RepeatSummary& s) {
    auto o = log::RepeatLog::fields(shape, s);
    std::string msg = UnreadableLog::kLater;
    if (s.first) {
      msg = UnreadableLog::kFirst;
      // With payload_of "MSG_SEND" and error "bad type" the text becomes "Failed to parse MSG_SEND
      // payload: bad type"; without payload_of it stays "Failed to parse envelope: bad type".
      if (auto* what = o.if_contains("payload_of"); what && what->is_string())
        msg = "Failed to parse " + std::string(what->as_string()) + " payload: ";
      if (auto* e = o.if_contains("error"); e && e->is_string()) msg += e->as_string();
    }
    log::record(shape.level, msg, o);
  };
}
}  // namespace

UnreadableLog::UnreadableLog(std::chrono::milliseconds window, log::RepeatLog::After after, log::RepeatLog::Clock clock)
    : log_(unreadable_write(),
           log::RepeatLog::Options{.every = window, .clock = std::move(clock), .after = std::move(after)}) {}

// The parse error itself is the kind, so different error texts are counted apart.
void UnreadableLog::record(std::string_view error, const std::string& session_id, const std::string& user_id,
                           const std::string& ip) {
  log_.add({.key = user_id, .source = session_id, .kind = error, .address = ip, .detail = [&] {
              return json::object{{"error", error}, {"user", user_id}, {"session", session_id}, {"ip", ip}};
            }});
}

void UnreadableLog::recordPayload(std::string_view op, std::string_view error, const std::string& session_id,
                                  const std::string& user_id, const std::string& ip) {
  // The kind leaves the error out, so all payload failures of one op count together, as "MSG_SEND
  // payload"; the error text survives only in the detail fields.
  const std::string kind = std::string(op) + " payload";
  log_.add({.key = user_id, .source = session_id, .kind = kind, .address = ip, .detail = [&] {
              return json::object{
                  {"payload_of", op}, {"error", error}, {"user", user_id}, {"session", session_id}, {"ip", ip}};
            }});
}

}  // namespace qirova::ws
