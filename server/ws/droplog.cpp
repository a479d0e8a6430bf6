/*
 * Passes refused broadcasts to a shared repeat log, which does the counting and timing, and
 * chooses the wording and field names of its records.
 */
#include "ws/droplog.h"

namespace qirova::ws {

// Gives the log's general roles their names here: the key is a user, the source a session and the
// kind an op. Both callbacks are moved on, empty or not.
DropLog::DropLog(std::chrono::milliseconds window, log::RepeatLog::After after, log::RepeatLog::Clock clock)
    : log_(log::RepeatLog::Shape{.msg = kFirst,
                                 .later_msg = kLater,
                                 .count = "dropped",
                                 .key = "user",
                                 .keys = "accounts",
                                 .sources = "sessions",
                                 .kinds = "ops",
                                 .address = "ip",
                                 .addresses = "addresses",
                                 .key_count = "distinct_accounts",
                                 .address_count = "distinct_addresses"},
           log::RepeatLog::Options{.every = window, .clock = std::move(clock), .after = std::move(after)}) {}

void DropLog::record(const std::string& session_id, const std::string& user_id, std::string_view op,
                     std::string_view ip) {
  // The first of a spell names its session and op; the later ones are counted.
  log_.add({.key = user_id, .source = session_id, .kind = op, .address = ip, .detail = [&] {
               // Built only when the log calls the lambda. It refers to record's arguments, so it
               // must not be kept beyond this call.
               return boost::json::object{{"op", op}, {"session", session_id}};
             }});
}

}  // namespace qirova::ws
