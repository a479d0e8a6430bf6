#include "ws/envelope.h"

#include <algorithm>
#include <boost/json.hpp>
#include <optional>

#include "common/json_syntax.h"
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

std::string_view FrameOp(std::string_view frame) {
  constexpr std::string_view kHead = "{\"v\":1,\"op\":\"";
  if (!frame.starts_with(kHead)) return {};
  frame.remove_prefix(kHead.size());
  const size_t end = frame.find_first_of("\"\\");
  if (end == std::string_view::npos || frame[end] != '"') return {};
  return frame.substr(0, end);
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

// Calls visit(key, value_text) for each top-level member of the object text at the
// start of s, keys as written (a key with escapes has `escaped` set); false when the
// text is not one such object as far as members go (their values are only skipped).
template <class Visit>
bool scan_members(std::string_view s, Visit&& visit) {
  size_t i = skip_ws(s, 0);
  if (i >= s.size() || s[i] != '{') return false;
  i = skip_ws(s, i + 1);
  if (i < s.size() && s[i] == '}') return true;
  while (i < s.size() && s[i] == '"') {
    bool escaped = false;
    size_t key_end = skip_string(s, i, &escaped);
    if (key_end == npos) return false;
    std::string_view key = s.substr(i + 1, key_end - i - 2);
    i = skip_ws(s, key_end);
    if (i >= s.size() || s[i] != ':') return false;
    i = skip_ws(s, i + 1);
    size_t value_end = skip_value(s, i);
    if (value_end == npos || value_end == i) return false;
    visit(key, escaped, s.substr(i, value_end - i));
    i = skip_ws(s, value_end);
    if (i < s.size() && s[i] == '}') return true;
    if (i >= s.size() || s[i] != ',') return false;
    i = skip_ws(s, i + 1);
  }
  return false;
}

// The raw texts of the top-level members "op" and "d" (the last of each, as the
// parser keeps), read without parsing what lies below them.
struct TopMembers {
  std::optional<std::string_view> op, d;
  bool escaped_key = false;  // a key with escapes: its decoded name is unknown here
};

std::optional<TopMembers> scan_frame(std::string_view s) {
  TopMembers m;
  bool ok = scan_members(s, [&](std::string_view key, bool escaped, std::string_view value) {
    m.escaped_key = m.escaped_key || escaped;
    if (!escaped && key == "op") m.op = value;
    else if (!escaped && key == "d") m.d = value;
  });
  if (!ok) return std::nullopt;
  return m;
}

// The op of a frame that did not parse, when a plain string holds it.
std::string peek_op(std::string_view message) {
  auto m = scan_frame(message);
  if (!m || !m->op || m->op->size() < 2 || m->op->front() != '"') return {};
  std::string_view inner = m->op->substr(1, m->op->size() - 2);
  if (inner.find('\\') != npos || !str::valid_utf8(inner)) return {};
  return std::string(inner);
}

// The message with half surrogate pairs mended; copied into `buf` only when it holds a
// \u escape at all, so most frames are read where they lie.
std::string_view mendedText(std::string_view message, std::string& buf) {
  if (message.find("\\u") == npos) return message;
  buf = cjson::mend_lone_surrogates(message);
  return buf;
}

json::value parse_frame(std::string_view text, json::error_code& ec) {
  json::parse_options opt;
  opt.max_depth = kMaxFrameDepth;
  return json::parse(json::string_view(text.data(), text.size()), ec, {}, opt);
}

}  // namespace

std::optional<std::string> PeekText(std::string_view object_text, std::string_view key) {
  std::optional<std::string_view> raw;
  scan_members(object_text, [&](std::string_view k, bool escaped, std::string_view value) {
    if (!escaped && k == key) raw = value;
  });
  if (!raw || raw->front() != '"') return std::nullopt;
  json::error_code ec;
  json::value v = json::parse(json::string_view(raw->data(), raw->size()), ec);
  if (ec || !v.is_string()) return std::nullopt;
  return std::string(v.get_string());
}

FrameRead ReadFrame(std::string_view message) {
  FrameRead out;
  // Half a surrogate pair (text cut at a UTF-16 index) reads as U+FFFD; the length,
  // which the limits measure, does not change.
  std::string mended;
  const std::string_view text = mendedText(message, mended);
  json::error_code ec;
  json::value v = parse_frame(text, ec);
  if (ec) {
    out.error = ec.message();
    // JSON the server does not take (too deep, raw bytes that are not UTF-8) is told
    // apart from text that is not JSON at all, which is only dropped.
    if (!cjson::well_formed(text)) {
      out.kind = FrameRead::Unreadable;
      return out;
    }
    out.kind = FrameRead::Refused;
    out.op = peek_op(text);
    if (auto m = scan_frame(text); m && m->d) out.env.d = std::string(*m->d);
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
  auto raw = scan_frame(text);
  if (raw && raw->d && !raw->escaped_key) e.d = std::string(*raw->d);
  else e.d = json::serialize(*d);
  return out;
}

// The monitor's reader: the payload re-encoded compactly (handlers get ReadFrame's raw text).
Result<Envelope> ParseEnvelope(std::string_view message) {
  json::error_code ec;
  std::string mended;
  json::value v = parse_frame(mendedText(message, mended), ec);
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
