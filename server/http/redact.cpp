/*
 * Masks secrets by shape and by value. redact_query judges query items by their decoded names, and
 * apply_patterns then scans the whole text for two literal forms, so a token outside the query is
 * caught as well. RedactURL and RedactRequestURL chain these two steps; scrub first blanks the
 * exact values that request_secrets collected, then hands the result to RedactURL.
 */
#include "http/redact.h"

#include <algorithm>

#include "common/encoding.h"
#include "http/urlcodec.h"

namespace qirova::http {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "token=" (any case) followed by a run without '&', white space or '"': the run is replaced.
std::string redact_token_values(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (i + 6 <= s.size() && str::iequals(s.substr(i, 6), "token=")) {
      size_t j = i + 6;
      while (j < s.size() && s[j] != '&' && s[j] != '"' && !is_space(s[j])) ++j;
      out.append(s.substr(i, 6));
      // An empty value gets no marker: "token=&a=1" passes this step unchanged.
      if (j > i + 6) out += kRedacted;
      i = j;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// "/_t/" followed by a run without '/', '?', white space or '"': the run is replaced.
std::string redact_ticket_segments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i, 4) == "/_t/") {
      size_t j = i + 4;
      while (j < s.size() && s[j] != '/' && s[j] != '?' && s[j] != '"' && !is_space(s[j])) ++j;
      out.append("/_t/");
      if (j > i + 4) out += kRedacted;
      // Resuming at the stop character, not after it, lets its '/' open the next match, as in
      // "/_t/a/_t/b".
      i = j;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// Neither pattern can match without an '=' or a "/_t/": such text (most URLs) stays as it is.
bool may_match(std::string_view s) {
  return s.find('=') != std::string_view::npos || s.find("/_t/") != std::string_view::npos;
}

std::string apply_patterns(std::string_view s) {
  if (!may_match(s)) return std::string(s);
  return redact_ticket_segments(redact_token_values(s));
}
std::string apply_patterns(std::string&& s) {
  if (!may_match(s)) return std::move(s);
  return redact_ticket_segments(redact_token_values(s));
}

// The name is judged after unescaping, so "%74oken" counts as a token name. One that does not
// decode counts as secret, since its meaning is unknown.
bool secret_name(std::string_view escaped_name) {
  auto name = query_unescape(escaped_name);
  return !name || str::lower(*name).find("token") != std::string::npos;
}

}  // namespace

std::string redact_query(std::string_view raw_query) {
  std::string out;
  out.reserve(raw_query.size());
  bool first = true;
  for (std::string_view item : str::split(raw_query, '&')) {
    if (!first) out += '&';
    first = false;
    // Without an '=' the whole item is the name, so a bare "token" comes out as
    // "token=[REDACTED]".
    std::string_view name = item.substr(0, item.find('='));
    if (secret_name(name)) {
      out.append(name);
      out += "=";
      out += kRedacted;
    } else {
      out.append(item);
    }
  }
  return out;
}

std::string RedactURL(std::string_view text) {
  auto q = text.find('?');
  if (q == std::string_view::npos) return apply_patterns(text);
  std::string s(text.substr(0, q + 1));
  s += redact_query(text.substr(q + 1));
  // The patterns run over the redacted query too; a marker after "token=" is replaced by the same
  // marker.
  return apply_patterns(std::move(s));
}

std::string RedactRequestURL(const Request& req) {
  std::string s = req.raw_path.empty() ? req.path : req.raw_path;
  // A target ending in a bare '?' has an empty raw_query, so the target itself is searched to keep
  // that '?'.
  if (!req.raw_query.empty() || req.target.find('?') != std::string::npos) {
    s += '?';
    s += redact_query(req.raw_query);
  }
  return apply_patterns(std::move(s));
}

// Values are collected both decoded and as written, since text may quote either form. Duplicates
// and short values may stay in the list, because scrub copes with both.
std::vector<std::string> request_secrets(const Request& req) {
  std::vector<std::string> out;
  auto items = str::split(req.raw_query, '&');
  // Decoded values of token-like parameters.
  for (std::string_view item : items) {
    auto eq = item.find('=');
    auto name = query_unescape(item.substr(0, eq));
    if (!name || str::lower(*name).find("token") == std::string::npos) continue;
    auto val = query_unescape(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    if (val) out.push_back(*val);
  }
  // Raw values as written, including items whose name does not decode.
  for (std::string_view item : items) {
    auto eq = item.find('=');
    if (eq == std::string_view::npos || eq + 1 >= item.size()) continue;
    if (secret_name(item.substr(0, eq))) out.emplace_back(item.substr(eq + 1));
  }
  if (auto auth = req.headers.get("Authorization"); auth && !auth->empty()) {
    out.emplace_back(*auth);
    if (auto sp = auth->find(' '); sp != std::string_view::npos) out.emplace_back(auth->substr(sp + 1));
  }
  return out;
}

std::string scrub(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (const std::string& s : secrets) {
    // This also drops empty strings, which find would report at every position.
    if (s.size() < 12) continue;
    for (size_t pos = text.find(s); pos != std::string_view::npos; pos = text.find(s, pos + 1))
      spans.emplace_back(pos, pos + s.size());
  }
  if (spans.empty()) return RedactURL(text);
  std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  size_t cur = 0;
  for (auto [lo, hi] : spans) {
    // With the spans sorted by start, one that ends by cur is already covered. For "Bearer " plus
    // a 20-byte credential the spans are [0,27) and [7,27): the first writes a marker, the second
    // is skipped. A partial overlap writes a second marker but copies none of the covered text.
    if (hi <= cur) continue;
    if (lo > cur) out.append(text.substr(cur, lo - cur));
    out += kRedacted;
    cur = hi;
  }
  out.append(text.substr(cur));
  return RedactURL(out);
}

std::string logged_url(const Ctx& ctx) {
  if (!ctx.logged_url.empty()) return ctx.logged_url;
  return RedactRequestURL(ctx.req);
}

}  // namespace qirova::http
