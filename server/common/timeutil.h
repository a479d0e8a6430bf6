#pragma once
// Times are made in UTC and written as RFC 3339.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qirova::time {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

TimePoint now();
// "2026-12-14T08:41:04Z" (seconds precision).
std::string format_rfc3339(TimePoint t);
// "2026-12-14T08:41:04.123456789Z" with trailing zeros of the fraction dropped.
std::string format_rfc3339_nano(TimePoint t);
// To the second in the server's local zone with its offset ("Z" when the zone is UTC):
// "2026-12-14T09:41:04+01:00".
std::string format_local_rfc3339(TimePoint t);
// Fixed millisecond precision: "2026-12-14T08:41:04.123Z".
std::string format_rfc3339_ms(TimePoint t);
// Accepts "Z" or a numeric offset and an optional fraction of any length.
std::optional<TimePoint> parse_rfc3339(std::string_view s);
// The looser date-time forms SQL text holds: "2026-12-14 08:41:04.123+00:00",
// also with "T", without offset, fraction or seconds, date only, or with a
// trailing "Z"; no offset means UTC.
std::optional<TimePoint> parse_sql_time(std::string_view s);

int64_t unix_seconds(TimePoint t);
int64_t unix_millis(TimePoint t);
TimePoint from_unix_seconds(int64_t s);
TimePoint from_unix_millis(int64_t ms);

}  // namespace qirova::time
