/*
 * Holds the handlers that wrap every request, and the text formatting behind the access log.
 * AccessLogMiddleware and RecoveryMiddleware call ctx.next() and act once the rest of the chain is
 * done; the request-id, origin and HSTS handlers do their work and return, and the chain goes on
 * unless they aborted it. Recovery has to sit inside the access log: it turns a throw into a
 * normal return, and without that the log line would be skipped. URLs and error texts pass through
 * the redaction helpers before they reach a log. The repeat logs are function statics, shared by
 * all requests, so that a flood of similar events is counted together.
 */
#include "http/middleware.h"

#include <boost/json/string.hpp>
#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>
#include <system_error>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/repeat_log.h"
#include "http/redact.h"

namespace qirova::http {
namespace {

std::string stack_text() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** syms = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    // backtrace_symbols returns null when it can't allocate; the raw addresses are printed then.
    out += syms ? syms[i] : fmt::format("{}", frames[i]);
    out += '\n';
  }
  // The strings live in the same allocation as the array, so this one free releases them all.
  // Freeing null does nothing.
  std::free(syms);
  return out;
}

// Length of the valid multi-byte sequence starting at s[i], or 0 for ASCII, a stray continuation
// byte, a truncated sequence or an invalid one. The lead byte gives only a candidate length;
// valid_utf8 decides.
size_t utf8_seq_len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  return str::valid_utf8(s.substr(i, n)) ? n : 0;
}

}  // namespace

// The first 8 characters of a random UUID are 4 random bytes in hex.
std::string new_request_id() {
  static constexpr char kDigits[] = "0123456789abcdef";
  uint32_t v = crypto::random_u32();
  std::string id(8, '0');
  // Fills from the right, four bits at a time, and keeps leading zeros: the value 0x1a gives
  // "0000001a".
  for (int i = 7; i >= 0; --i, v >>= 4) id[size_t(i)] = kDigits[v & 0xf];
  return id;
}

namespace {

void append_uint(std::string& out, uint64_t v) {
  // The largest 64-bit value has 20 digits, so to_chars can't run out of room.
  char b[24];
  out.append(b, std::to_chars(b, b + sizeof b, v).ptr);
}

// "." and the prec-digit fraction without its trailing zeros; nothing for 0.
void append_fraction(std::string& out, uint64_t frac, int prec) {
  if (frac == 0) return;
  // Room for nine digits, the nanoseconds of a second, so prec must not exceed 9.
  char d[9];
  // Writing all prec digits keeps the leading zeros that matter: 50 with prec 3 becomes "050",
  // then ".05" once the trailing zero is dropped.
  for (int i = prec - 1; i >= 0; --i, frac /= 10) d[i] = static_cast<char>('0' + frac % 10);
  int n = prec;
  while (n > 0 && d[n - 1] == '0') --n;
  out += '.';
  out.append(d, static_cast<size_t>(n));
}

// Go's duration text: "850µs", "12.5ms", "1h0m0s".
void append_latency(std::string& out, int64_t d) {
  if (d == 0) {
    out += "0s";
    return;
  }
  if (d < 0) out += '-';
  // Negating the smallest int64_t would overflow. Adding 1 before the negation and 1 again as
  // unsigned gives its magnitude without that.
  uint64_t u = d < 0 ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  // Under a second, the largest unit that leaves a whole part is used: 12500000 is 12 ms and a
  // remainder of 500000, printed as "12.5ms".
  if (u < 1000000000ull) {
    if (u < 1000) {
      append_uint(out, u);
      out += "ns";
    } else if (u < 1000000) {
      append_uint(out, u / 1000);
      append_fraction(out, u % 1000, 3);
      out += "µs";
    } else {
      append_uint(out, u / 1000000);
      append_fraction(out, u % 1000000, 6);
      out += "ms";
    }
    return;
  }
  // From a second up, the smaller units are written even when zero: 3600 s is 60 minutes, hence
  // "1h", "0m" and "0s". 90 s has no hours and starts at "1m30s".
  uint64_t secs = u / 1000000000ull;
  uint64_t mins = secs / 60;
  if (mins / 60 > 0) {
    append_uint(out, mins / 60);
    out += 'h';
  }
  if (mins > 0) {
    append_uint(out, mins % 60);
    out += 'm';
  }
  append_uint(out, secs % 60);
  append_fraction(out, u % 1000000000ull, 9);
  out += 's';
}

}  // namespace

std::string format_latency(int64_t d) {
  std::string s;
  append_latency(s, d);
  return s;
}

// Quotes text so that it stays on one line and can't end its own quotes. Valid UTF-8 is kept
// readable; other control or broken bytes become \x and two hex digits, so a lone 0xff prints as
// \xff.
std::string quote_text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // The continue statements go to the next byte of the outer loop; only default falls through to
    // the checks below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if (size_t n = c >= 0x80 ? utf8_seq_len(s, i) : 0; n > 0) {
      out.append(s.substr(i, n));
      // The loop adds the last step itself, so only n - 1 is skipped here.
      i += n - 1;
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out += '"';
  return out;
}

namespace {

// Printable ASCII other than the quote and the backslash: written by quote_text as it is.
bool plain_char(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// Appends quote_text(s).
void append_quoted(std::string& out, std::string_view s) {
  // Plain text would come out of quote_text unchanged between its quotes, so it is copied in one
  // go.
  if (!std::all_of(s.begin(), s.end(), plain_char)) {
    out.append(quote_text(s));
    return;
  }
  out += '"';
  out.append(s);
  out += '"';
}

// Pads as fmt's width does, which counts characters: ASCII and two-byte UTF-8 sequences (all
// one column wide) are counted here; any other text is left to fmt itself.
void append_padded(std::string& out, std::string_view s, size_t width, bool right) {
  // Nothing is appended while counting, so the hand-over to fmt halfway through can still write
  // the whole text. "850µs" is 6 bytes but 5 columns, and gets 8 spaces in a field of 13.
  size_t cols = 0;
  for (size_t i = 0; i < s.size(); ++i, ++cols) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) continue;
    // Lead bytes 0xc2 to 0xdf with one continuation byte are the valid two-byte sequences. The
    // continuation byte is skipped so the pair counts once.
    if (c >= 0xc2 && c <= 0xdf && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xc0) == 0x80) {
      ++i;
      continue;
    }
    if (right) fmt::format_to(std::back_inserter(out), "{:>{}}", s, width);
    else fmt::format_to(std::back_inserter(out), "{:<{}}", s, width);
    return;
  }
  if (right && cols < width) out.append(width - cols, ' ');
  out.append(s);
  if (!right && cols < width) out.append(width - cols, ' ');
}

}  // namespace

// Built by hand: one line per request, and a run-time format string costs more than the rest.
std::string format_access_line(int64_t end_unix_ns, int status, int64_t latency_ns, std::string_view client_ip,
                               std::string_view method, std::string_view url, std::string_view proto) {
  time_t t = static_cast<time_t>(end_unix_ns / 1000000000);
  // The date text changes once a second; each thread keeps its last one, since
  // localtime_r takes the process's time-zone lock on every call.
  thread_local time_t when_sec = 0;
  // Needed because when_sec starts at 0: a first line for second 0 would otherwise match it and
  // print an empty date.
  thread_local bool when_set = false;
  thread_local char when[32];
  if (!when_set || t != when_sec) {
    struct tm tm {};
    localtime_r(&t, &tm);
    std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
    when_sec = t;
    when_set = true;
  }
  std::string latency;  // fits the short-string buffer: no allocation
  append_latency(latency, latency_ns);
  std::string line;
  line.reserve(96 + url.size());
  line.append(kAccessLogTag);
  line += ' ';
  line.append(when);
  line.append(" | ");
  // Enough for any int with its sign, at most 11 characters.
  char num[16];
  append_padded(line, std::string_view(num, std::to_chars(num, num + sizeof num, status).ptr), 3, true);
  line.append(" | ");
  append_padded(line, latency, 13, true);
  line.append(" | ");
  append_padded(line, client_ip, 15, true);
  line.append(" | ");
  append_padded(line, method, 7, false);
  line += ' ';
  append_quoted(line, url);
  // HTTP/1.1 lines keep their classic form; other protocols are named after the URL.
  if (!proto.empty() && proto != "HTTP/1.1") {
    line += ' ';
    line.append(proto);
  }
  line += '\n';
  return line;
}

HandlerFn AccessLogMiddleware(std::shared_ptr<log::Writer> w, std::function<bool()> enabled) {
  return [w = std::move(w), enabled = std::move(enabled)](Ctx& ctx) {
    // Recorded before the handlers run, since one of them may rewrite the request's path.
    ctx.logged_url = RedactRequestURL(ctx.req);
    // Latency comes from the steady clock, which a change of the system time doesn't disturb; the
    // wall clock is read only for the date.
    auto start = std::chrono::steady_clock::now();
    ctx.next();
    // Asked after the request, so switching the log on or off takes effect for requests already
    // under way.
    if (enabled && !enabled()) return;
    auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    auto end = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    std::string redone;  // only when the URL was not recorded on entry
    std::string_view url = ctx.logged_url;
    // url views redone, which is declared outside this statement so that it lives until the line
    // is formatted.
    if (url.empty()) url = redone = logged_url(ctx);
    // A status still at 0 means that no handler set one; it is logged as 200.
    std::string line = format_access_line(end.count(), ctx.res.status ? ctx.res.status : 200, latency.count(),
                                          ctx.client_ip, ctx.req.method, url, ctx.req.proto);
    if (w) w->write(line);
    else log::writer()->write(line);
  };
}

log::RepeatShape broken_request_shape() {
  return {.msg = "request connection broke",
          .later_msg = "request connections broke",
          .count = "broken",
          .key = "peer",
          .keys = "peers",
          .kinds = "how"};
}

HandlerFn RecoveryMiddleware() {
  return [](Ctx& ctx) {
    std::string what;
    bool broken = false;
    try {
      ctx.next();
      return;
    } catch (const std::system_error& e) {
      what = e.what();
      broken = e.code() == std::errc::broken_pipe || e.code() == std::errc::connection_reset;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    auto secrets = request_secrets(ctx.req);
    std::string path = logged_url(ctx);
    // An exception's message may quote a token from the request, so the request's own secrets are
    // cut out of it before logging.
    std::string text = scrub(what, secrets);
    auto sv = [](std::string_view s) { return boost::json::string(s); };
    if (broken) {
      // Anyone can leave mid-answer at will: counted, the first of a spell written at once, in
      // the server's record of requests whose client left (a router run without one: its own).
      static log::RepeatLog own_log(broken_request_shape());
      log::RepeatLog& broken_log = ctx.broken_log ? *ctx.broken_log : own_log;
      broken_log.add({.key = ctx.client_ip, .kind = "handler's write failed", .detail = [&] {
                        return boost::json::object{{"error", sv(text)},
                                                   {"method", sv(ctx.req.method)},
                                                   {"path", sv(path)},
                                                   {"req_id", sv(ctx.request_id)}};
                      }});
      // No 500 is set here: the peer is gone and nobody would receive it.
      ctx.abort();
      return;
    }
    std::string stack = scrub(stack_text(), secrets);
    log::error("panic recovered", {{"panic", sv(text)},
                                   {"method", sv(ctx.req.method)},
                                   {"path", sv(path)},
                                   {"req_id", sv(ctx.request_id)},
                                   {"stack", sv(stack)}});
    // Once a response has been written its status stands; a 500 is set only when nothing has been.
    if (!ctx.res.written()) ctx.status_only(500);
    ctx.abort();
  };
}

HandlerFn RequestIDMiddleware() {
  return [](Ctx& ctx) {
    // An X-Request-ID sent by the client is not looked at, so a client can't choose the id that
    // appears in the logs.
    ctx.request_id = new_request_id();
    ctx.res.headers.set("X-Request-ID", ctx.request_id);
  };
}

bool origin_allowed(std::string_view origin) {
  if (origin == "null") return true;
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (char c : origin.substr(0, sep))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  std::string_view auth = origin.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string_view host;
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return false;
    // Takes the text inside the brackets, so "[::1]:3000" is compared as "::1"; cutting at the
    // first colon, as below, would break it.
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
  } else {
    host = auth.substr(0, auth.find(':'));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool is_websocket_upgrade(const Request& req) { return str::iequals(req.headers.get_or("Upgrade"), "websocket"); }

void LogRefusedUpgradeOrigin(const Ctx& ctx) {
  // Anyone can send such upgrades at will: the first of a spell in full, then counts per
  // interval naming the addresses.
  static log::RepeatLog refused(log::RepeatLog::Shape{
      .msg = "[security] WebSocket upgrade refused: the Origin header does not match the Host header "
             "(a reverse proxy must pass on the Host header the browser sent)",
      .later_msg = "[security] more WebSocket upgrades refused for their Origin header",
      .count = "count",
      .key = "ip",
      .keys = "addresses"});
  auto sv = [](std::string_view s) { return boost::json::string(s); };
  const std::string_view origin = ctx.req.headers.get_or("Origin");
  refused.add({.key = ctx.client_ip, .detail = [&] {
                 return boost::json::object{{"origin", sv(origin)},
                                            {"host", sv(ctx.req.host)},
                                            {"path", sv(ctx.req.path)},
                                            {"ip", sv(ctx.client_ip)},
                                            {"req_id", sv(ctx.request_id)}};
               }});
}

HandlerFn LocalOriginMiddleware() {
  return [](Ctx& ctx) {
    auto origin = ctx.req.headers.get("Origin");
    // Without an Origin there is nothing to decide. Returning without an abort lets the chain go
    // on.
    if (!origin || origin->empty()) return;
    // The Host header carries a port if there is one, so the port must match too; the scheme may
    // be either. No CORS headers are needed for a page's own host.
    if (*origin == "http://" + ctx.req.host || *origin == "https://" + ctx.req.host) return;
    if (!origin_allowed(*origin)) {
      if (is_websocket_upgrade(ctx.req)) LogRefusedUpgradeOrigin(ctx);
      ctx.abort_with_status(403);
      return;
    }
    // Only a local origin on another host gets this far. It is echoed back exactly, not answered
    // with "*".
    std::string o(*origin);
    if (ctx.req.method == "OPTIONS") {
      auto& h = ctx.res.headers;
      h.set("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,OPTIONS");
      h.set("Access-Control-Allow-Headers", "Origin,Content-Length,Content-Type,Authorization");
      h.set("Access-Control-Max-Age", "43200");
      // Added and not set, so the three values stand side by side with any Vary already there.
      h.add("Vary", "Origin");
      h.add("Vary", "Access-Control-Request-Method");
      h.add("Vary", "Access-Control-Request-Headers");
      h.set("Access-Control-Allow-Origin", o);
      // A preflight is fully answered here; the abort keeps it from reaching a route handler.
      ctx.abort_with_status(204);
      return;
    }
    // The answer depends on the Origin header, so a cache must not hand it to a page from another
    // origin.
    ctx.res.headers.add("Vary", "Origin");
    ctx.res.headers.set("Access-Control-Allow-Origin", o);
  };
}

HandlerFn HSTSMiddleware(std::string value) {
  return [value = std::move(value)](Ctx& ctx) { ctx.res.headers.set("Strict-Transport-Security", value); };
}

}  // namespace qirova::http
