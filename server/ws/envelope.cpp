#include "ws/envelope.h"

#include <algorithm>
#include <boost/json.hpp>
#include <optional>

#include "common/encoding.h"
#include "common/text_guard.h"
#include "ws/frame_read.h"

namespace qirova::ws {
namespace json = boost::json;

Result<Frame> NewEnvelopeRaw(std::string_view op, std::string_view payload_json) {
  std::string out;
  out.reserve(payload_json.size() + op.size() + 24);
  out += "{\"v\":1,\"op\":";
  out += json::serialize(json::string_view(op.data(), op.size()));
  out += ",\"d\":";
  if (payload_json.empty()) out += "null";
  else out += payload_json;
  out += '}';
  // A stored value that is not valid UTF-8 goes out with U+FFFD in its place: an
  // invalid text message would end every session it reaches.
  str::mend_utf8(out);
  return std::make_shared<const std::string>(std::move(out));
}

Result<Frame> NewEnvelope(std::string_view op, const json::value& payload) {
  std::string d;
  try {
    d = json::serialize(payload);
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  return NewEnvelopeRaw(op, d);
}

namespace {

constexpr size_t npos = std::string_view::npos;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_ws(std::string_view s, size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}

// Past the closing quote of the string that opens at s[i]; npos when it never closes.
size_t skip_string(std::string_view s, size_t i, bool* escaped) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      if (escaped) *escaped = true;
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return npos;
}

// Past the value that starts at s[i]; npos when it does not end. Containers are
// skipped by counting brackets, so any depth costs no recursion.
size_t skip_value(std::string_view s, size_t i) {
  if (i >= s.size()) return npos;
  if (s[i] == '"') return skip_string(s, i, nullptr);
  if (s[i] == '{' || s[i] == '[') {
    size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skip_string(s, i, nullptr);
        if (i == npos) return npos;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return npos;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !is_ws(s[i])) ++i;
  return i;
}

// The raw texts of the top-level members "op" and "d" (the last of each, as the
// parser keeps), read without parsing what lies below them.
struct TopMembers {
  std::optional<std::string_view> op, d;
  bool escaped_key = false;  // a key with escapes: its decoded name is unknown here
};

std::optional<TopMembers> scan_members(std::string_view s) {
  size_t i = skip_ws(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  TopMembers m;
  i = skip_ws(s, i + 1);
  if (i < s.size() && s[i] == '}') return m;
  while (i < s.size() && s[i] == '"') {
    bool escaped = false;
    size_t key_end = skip_string(s, i, &escaped);
    if (key_end == npos) return std::nullopt;
    std::string_view key = s.substr(i + 1, key_end - i - 2);
    m.escaped_key = m.escaped_key || escaped;
    i = skip_ws(s, key_end);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = skip_ws(s, i + 1);
    size_t value_end = skip_value(s, i);
    if (value_end == npos || value_end == i) return std::nullopt;
    if (!escaped && key == "op") m.op = s.substr(i, value_end - i);
    else if (!escaped && key == "d") m.d = s.substr(i, value_end - i);
    i = skip_ws(s, value_end);
    if (i < s.size() && s[i] == '}') return m;
    if (i >= s.size() || s[i] != ',') return std::nullopt;
    i = skip_ws(s, i + 1);
  }
  return std::nullopt;
}

// The op of a frame that did not parse, when a plain string holds it.
std::string peek_op(std::string_view message) {
  auto m = scan_members(message);
  if (!m || !m->op || m->op->size() < 2 || m->op->front() != '"') return {};
  std::string_view inner = m->op->substr(1, m->op->size() - 2);
  if (inner.find('\\') != npos || !str::valid_utf8(inner)) return {};
  return std::string(inner);
}

// The value of the \uXXXX escape at s[i] (s[i] == '\\'), or -1.
int escaped_unit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Whether an escape stands for half a surrogate pair only (text no UTF-8 can hold).
bool lone_surrogate_escape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') continue;
    int u = escaped_unit(s, i);
    if (u < 0) {
      ++i;  // another escape: skip the escaped character
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return true;
    if (u >= 0xD800 && u <= 0xDBFF) {
      int low = escaped_unit(s, i + 6);
      if (i + 6 >= s.size() || s[i + 6] != '\\' || low < 0xDC00 || low > 0xDFFF) return true;
      i += 6;
    }
    i += 5;
  }
  return false;
}

bool refused_text(const json::error_code& ec, std::string_view message) {
  return ec == json::error::too_deep || ec == json::error::illegal_leading_surrogate ||
         ec == json::error::illegal_trailing_surrogate || !str::valid_utf8(message) ||
         lone_surrogate_escape(message);
}

}  // namespace

FrameRead ReadFrame(std::string_view message) {
  FrameRead out;
  json::parse_options opt;
  opt.max_depth = kMaxFrameDepth;
  json::error_code ec;
  json::value v = json::parse(json::string_view(message.data(), message.size()), ec, {}, opt);
  if (ec) {
    out.error = ec.message();
    if (refused_text(ec, message)) {
      out.kind = FrameRead::Refused;
      out.op = peek_op(message);
    } else {
      out.kind = FrameRead::Unreadable;
    }
    return out;
  }
  auto* o = v.if_object();
  if (!o) {
    out.kind = FrameRead::Unreadable;
    out.error = "json: cannot unmarshal into envelope: not an object";
    return out;
  }
  Envelope& e = out.env;
  if (auto* op = o->if_contains("op")) {
    if (op->is_string()) {
      e.op = std::string(op->get_string());
    } else if (!op->is_null()) {
      out.kind = FrameRead::Unreadable;
      out.error = "json: cannot unmarshal op: not a string";
      return out;
    }
  }
  auto* d = o->if_contains("d");
  if (!d) {
    e.d = "null";
    return out;
  }
  // The payload as it came (its size is what the limits measure); re-encoded only
  // when a key with escapes leaves the raw member unknown.
  auto raw = scan_members(message);
  if (raw && raw->d && !raw->escaped_key) e.d = std::string(*raw->d);
  else e.d = json::serialize(*d);
  return out;
}

// The monitor's reader: the payload re-encoded compactly (handlers get ReadFrame's raw text).
Result<Envelope> ParseEnvelope(std::string_view message) {
  json::parse_options opt;
  opt.max_depth = kMaxFrameDepth;
  json::error_code ec;
  json::value v = json::parse(json::string_view(message.data(), message.size()), ec, {}, opt);
  if (ec) return fail(ec.message());
  auto* o = v.if_object();
  if (!o) return fail("json: cannot unmarshal into envelope: not an object");
  Envelope e;
  if (auto* op = o->if_contains("op")) {
    if (op->is_string()) e.op = std::string(op->get_string());
    else if (!op->is_null()) return fail("json: cannot unmarshal op: not a string");
  }
  if (auto* d = o->if_contains("d")) e.d = json::serialize(*d);
  else e.d = "null";
  return e;
}

}  // namespace qirova::ws
