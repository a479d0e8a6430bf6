/*
 * Turns the JSON answers of a certificate authority into plain structs, or into a failure when an
 * answer cannot be used. Each JSON reader goes through parse_object, which caps and parses the
 * bytes, and then picks members with text, which turns anything unusable into an empty string. The
 * reader itself decides which empty members are fatal and which are let through. No state is kept
 * between calls, and parse_retry_after works on a bare value without JSON.
 */
#include "acme/messages.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace qirova::acme {
namespace json = boost::json;
namespace {

constexpr size_t kMaxText = 2048;
constexpr size_t kMaxList = 64;

// The size test comes before the parser, so an oversized body costs no parsing: 70 KB of spaces
// followed by {} is refused here although it is valid JSON.
Result<json::object> parse_object(std::string_view body) {
  if (body.size() > kMaxMessageBytes) return fail("answer too large");
  json::parse_options opt;
  opt.max_depth = 16;
  boost::system::error_code ec;
  json::value v = json::parse(body, ec, {}, opt);
  if (ec || !v.is_object()) return fail("answer is not a JSON object");
  return std::move(v.as_object());
}

// A string member within the text bound; absent or of another type: empty.
std::string text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string() || v->as_string().size() > kMaxText) return {};
  return std::string(v->as_string());
}

std::optional<Problem> problem_of(const json::object& o) {
  Problem p{text(o, "type"), text(o, "detail")};
  // Either member alone is enough to make a problem; only with both empty is the object taken as
  // carrying none.
  if (p.type.empty() && p.detail.empty()) return std::nullopt;
  if (p.detail.size() > 300) p.detail.resize(300);
  return p;
}

std::optional<Problem> member_problem(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_object()) return std::nullopt;
  return problem_of(v->as_object());
}

}  // namespace

Result<Directory> parse_directory(std::string_view body) {
  auto o = parse_object(body);
  if (!o) return fail(o.error());
  Directory d{text(*o, "newNonce"), text(*o, "newAccount"), text(*o, "newOrder")};
  if (d.new_nonce.empty() || d.new_account.empty() || d.new_order.empty()) return fail("directory lacks a resource");
  return d;
}

Result<Order> parse_order(std::string_view body) {
  auto o = parse_object(body);
  if (!o) return fail(o.error());
  Order r;
  r.status = text(*o, "status");
  r.finalize = text(*o, "finalize");
  r.certificate = text(*o, "certificate");
  r.error = member_problem(*o, "error");
  if (const json::value* a = o->if_contains("authorizations"); a && a->is_array()) {
    // Counts the raw entries before any is skipped: 100 entries fail the whole order, while a 7
    // between two URLs is just dropped and leaves two.
    if (a->as_array().size() > kMaxList) return fail("too many authorizations");
    for (const auto& e : a->as_array())
      if (e.is_string() && e.as_string().size() <= kMaxText) r.authorizations.emplace_back(e.as_string());
  }
  if (r.status.empty()) return fail("order without status");
  return r;
}

Result<Authorization> parse_authorization(std::string_view body) {
  auto o = parse_object(body);
  if (!o) return fail(o.error());
  Authorization r;
  r.status = text(*o, "status");
  if (const json::value* id = o->if_contains("identifier"); id && id->is_object())
    r.identifier = text(id->as_object(), "value");
  if (const json::value* cs = o->if_contains("challenges"); cs && cs->is_array()) {
    if (cs->as_array().size() > kMaxList) return fail("too many challenges");
    for (const auto& e : cs->as_array()) {
      if (!e.is_object()) continue;
      const auto& c = e.as_object();
      Challenge ch{text(c, "type"), text(c, "url"), text(c, "token"), text(c, "status"), member_problem(c, "error")};
      // A challenge without type or URL is dropped, but one with an empty token is kept, so an
      // empty token can reach the caller.
      if (!ch.type.empty() && !ch.url.empty()) r.challenges.push_back(std::move(ch));
    }
  }
  if (r.status.empty()) return fail("authorization without status");
  return r;
}

std::optional<Problem> parse_problem(std::string_view body) {
  auto o = parse_object(body);
  if (!o) return std::nullopt;
  return problem_of(*o);
}

Result<std::string> parse_account_status(std::string_view body) {
  auto o = parse_object(body);
  if (!o) return fail(o.error());
  // A missing status comes back as an empty string and not as a failure, unlike in the order and
  // authorization readers.
  return text(*o, "status");
}

std::optional<long> parse_retry_after(std::string_view value) {
  // At most nine digits keep n within 999999999, which fits even a 32-bit long, so the loop cannot
  // overflow. "120" builds up as 1, 12, 120; "99999999" is cut to 86400; "-1" ends at the sign.
  if (value.empty() || value.size() > 9) return std::nullopt;
  long n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return std::min(n, 86400L);
}

}  // namespace qirova::acme
