/*
 * Turns nanosecond time points into RFC 3339 text and Unix counts, and back. The UTC formatters
 * share one routine that splits the count into day, time of day and fraction by arithmetic. The
 * two parsers check the text piece by piece with helpers that report failure by returning false,
 * then build the time point in one common place, where the zone offset is taken off. Nothing here
 * keeps state between calls.
 */
#include "common/timeutil.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace qirova::time {
namespace {

// Writes v as exactly n decimal digits (v < 10^n).
char* put_digits(char* p, int64_t v, int n) {
  // Filled from the right, so a short value gets leading zeros: 7 with n = 2 gives "07".
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + n;
}

// Every stored row carries a time stamp: formatted by hand, as snprintf and gmtime
// were a noticeable part of an insert.
std::string format_base(TimePoint t, int frac_digits, bool trim) {
  auto ns_total = t.time_since_epoch().count();
  int64_t secs = ns_total / 1000000000;
  int64_t ns = ns_total % 1000000000;
  // Division rounds toward zero, so a time before 1970 can leave a negative remainder; a second is
  // borrowed to keep the fraction positive. One nanosecond before the epoch becomes secs = -1 and
  // ns = 999999999.
  if (ns < 0) {
    ns += 1000000000;
    secs -= 1;
  }
  int64_t days = secs / 86400, sod = secs % 86400;
  // The same borrow for days: secs = -1 becomes day -1 at 86399, which prints as
  // 1969-12-31T23:59:59.
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  const int year = static_cast<int>(ymd.year());
  std::string out;
  if (year < 0 || year > 9999) {
    // Outside four digits: the printf form, as before.
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    out.assign(buf, static_cast<size_t>(n));
  } else {
    char buf[20];  // "YYYY-MM-DDTHH:MM:SS"
    char* p = put_digits(buf, year, 4);
    *p++ = '-';
    p = put_digits(p, static_cast<unsigned>(ymd.month()), 2);
    *p++ = '-';
    p = put_digits(p, static_cast<unsigned>(ymd.day()), 2);
    *p++ = 'T';
    p = put_digits(p, sod / 3600, 2);
    *p++ = ':';
    p = put_digits(p, sod / 60 % 60, 2);
    *p++ = ':';
    p = put_digits(p, sod % 60, 2);
    out.assign(buf, static_cast<size_t>(p - buf));
  }
  if (frac_digits > 0) {
    char fb[9];
    // All nine digits are written and then cut to length, so a shorter fraction is truncated, not
    // rounded: 999999999 ns at three digits gives ".999".
    put_digits(fb, ns, 9);
    size_t len = static_cast<size_t>(frac_digits);
    // Trimming turns 500000000 ns into ".5"; on a whole second no digit is left and the point is
    // omitted too.
    if (trim)
      while (len > 0 && fb[len - 1] == '0') --len;
    if (len > 0) {
      out += '.';
      out.append(fb, len);
    }
  }
  out += 'Z';
  return out;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Text that is too short fails here before any character is read, and out is written only on
  // success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// An optional ".ddd…" at pos: digits past the ninth are read and dropped; a
// point with no digit after it fails.
bool fraction(std::string_view s, size_t& pos, int64_t& ns) {
  if (pos >= s.size() || s[pos] != '.') return true;
  ++pos;
  size_t start = pos;
  // The weight of the first decimal place in nanoseconds: ".25" adds 200000000 and then 50000000.
  // After nine digits the weight has reached 0.
  int64_t scale = 100000000;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    if (scale > 0) {
      ns += (s[pos] - '0') * scale;
      scale /= 10;
    }
    ++pos;
  }
  return pos != start;
}

// "+HH:MM" or "-HH:MM" at pos (the sign already checked), as seconds east of UTC.
bool numeric_offset(std::string_view s, size_t& pos, int64_t& offset) {
  int oh, om;
  if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
    return false;
  // "-02:30" gives -9000.
  offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  pos += 6;
  return true;
}

TimePoint from_fields(int Y, int M, int D, int h, int m, int sec, int64_t ns, int64_t offset) {
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, so the offset east is subtracted: 12:00+02:00 is 10:00 UTC. It
  // also carries a second of 60 into the next minute.
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  return TimePoint(std::chrono::nanoseconds(secs * 1000000000 + ns));
}

}  // namespace

TimePoint now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

// For 12.5 seconds past the minute, these three end in "12Z", "12.5Z" and "12.500Z".
std::string format_rfc3339(TimePoint t) { return format_base(t, 0, false); }
std::string format_rfc3339_nano(TimePoint t) { return format_base(t, 9, true); }
std::string format_rfc3339_ms(TimePoint t) { return format_base(t, 3, false); }

std::optional<TimePoint> parse_rfc3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  // Twenty characters is the shortest form, 19 up to the seconds plus a zone letter; checking the
  // size first keeps the fixed indexes below in bounds.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  int64_t ns = 0;
  if (!fraction(s, pos, ns)) return std::nullopt;
  int64_t offset = 0;
  // The zone is required here, unlike in parse_sql_time.
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    if (!numeric_offset(s, pos, offset)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return from_fields(Y, M, D, h, m, sec, ns, offset);
}

std::optional<TimePoint> parse_sql_time(std::string_view s) {
  // A final Z is dropped because text without an offset is read as UTC anyway.
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  int Y, M, D, h = 0, m = 0, sec = 0;
  if (!digits(s, 0, 4, Y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D))
    return std::nullopt;
  size_t pos = 10;
  int64_t ns = 0;
  int64_t offset = 0;
  // A date alone means midnight. With a time, hours and minutes are required, while seconds,
  // fraction and offset may each be left out.
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
    if (!digits(s, pos + 1, 2, h) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, m))
      return std::nullopt;
    pos += 6;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(s, pos + 1, 2, sec)) return std::nullopt;
      pos += 3;
      if (!fraction(s, pos, ns)) return std::nullopt;
    }
    if (pos < s.size()) {
      if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
      if (!numeric_offset(s, pos, offset) || pos != s.size()) return std::nullopt;
    }
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  return from_fields(Y, M, D, h, m, sec, ns, offset);
}

int64_t unix_seconds(TimePoint t) {
  // The cast rounds toward zero, so half a second before the epoch gives 0, not -1.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t unix_millis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
TimePoint from_unix_seconds(int64_t s) { return TimePoint(std::chrono::seconds(s)); }
TimePoint from_unix_millis(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

std::string format_local_rfc3339(TimePoint t) {
  // Floor rather than a cast, so a time before 1970 with a fraction falls in the second that
  // contains it, as in the UTC forms.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is already kept, so hours and minutes are split from the magnitude: -12600 prints as
  // "-03:30".
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

}  // namespace qirova::time
