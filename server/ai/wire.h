#pragma once
// Small pieces every provider client shares: reading members of decoded replies, the
// arguments of a tool call as a JSON value, and the errors of a failed exchange.
#include <boost/json.hpp>

#include <limits>
#include <string>
#include <string_view>

#include "ai/llm.h"
#include "ai/transport.h"

namespace qirova::ai::wire {
namespace json = boost::json;

inline int64_t intOf(const json::object& o, std::string_view k) {
  const json::value* v = o.if_contains(k);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (v->is_uint64()) return v->get_uint64() > uint64_t(kMax) ? kMax : int64_t(v->get_uint64());
  if (v->is_double()) {
    // A reply may carry any number; one outside int64 (or NaN) must not be converted as is.
    const double d = v->get_double();
    if (!(d == d)) return 0;
    if (d >= 9.2e18) return kMax;
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return int64_t(d);
  }
  return 0;
}

inline std::string textOf(const json::object& o, std::string_view k) {
  const json::value* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

inline const json::object* objectOf(const json::object& o, std::string_view k) {
  const json::value* v = o.if_contains(k);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

inline const json::array* arrayOf(const json::object& o, std::string_view k) {
  const json::value* v = o.if_contains(k);
  return v && v->is_array() ? &v->get_array() : nullptr;
}

inline std::optional<double> numberOf(const json::object& o, std::string_view k) {
  const json::value* v = o.if_contains(k);
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return double(v->get_int64());
  if (v->is_uint64()) return double(v->get_uint64());
  return std::nullopt;
}

// A tool call's arguments as a value: empty text is the empty object.
inline std::expected<json::value, AIError> rawInput(const std::string& input) {
  if (input.empty()) return json::object{};
  json::error_code ec;
  json::value v = json::parse(input, ec);
  if (ec) return std::unexpected(plainError("invalid tool call input: " + ec.message()));
  return v;
}

// A failed chat exchange: a time-out is the provider's 504 error, a body past its cap
// a read failure, anything else a failed request.
inline AIError exchangeError(std::string_view provider, const HttpFailure& f) {
  if (f.timeout) return fromLLM(timeoutError(provider));
  if (f.too_large) return plainError(std::string(provider) + ": failed to read response body: " + f.text);
  return plainError(std::string(provider) + ": HTTP request failed: " + f.text);
}

// A chat reply with a status other than 200.
inline AIError statusError(std::string_view provider, const HttpReply& r) {
  return fromLLM(LLMError{r.status, std::string(provider), parseAPIErrorMessage(r.body, 200),
                          r.status == 429 || r.status >= 500, 0, ""});
}

// The "HTTP %d: %s" of a connection test answered with another status than 200.
inline AIError probeStatusError(const HttpReply& r) {
  return plainError("HTTP " + std::to_string(r.status) + ": " + parseAPIErrorMessage(r.body, 200));
}

}  // namespace qirova::ai::wire
