/*
 * Writes JSON values as canonical text, reads text back into values, and checks JSON syntax
 * without building a value. write and write_sorted share one recursive writer that hands strings
 * to append_string and numbers to append_number. parse repairs surrogate escapes before calling
 * Boost.JSON, while parse_strict calls it directly. The scanners share a position passed by
 * reference, and well_formed drives those that check syntax. Nothing here keeps state between
 * calls.
 */
#include "common/canonical_json.h"
#include "common/json_syntax.h"

#include <boost/json.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace qirova::cjson {
namespace json = boost::json;

// Needs i < s.size(). The lead byte gives the length and top bits, and each continuation byte adds
// six more: E2 82 AC goes 0x2, 0x82, 0x20AC. A failure consumes one byte, so a cut-off E2 82 at
// the end reads as two U+FFFD.
char32_t next_code_point(std::string_view s, size_t& i) {
  const unsigned char c = s[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t n;
  char32_t cp;
  // C0 and C1 could only start overlong two-byte forms, so leaving them out here spares the
  // two-byte case a check below.
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if ((c >> 4) == 0xE) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else {
    ++i;
    return 0xFFFD;
  }
  if (i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (size_t k = 1; k < n; ++k) {
    const unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF. E0 80 AF, for example, decodes to
  // 0x2F, which is below 0x800.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

char32_t fold_rep(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c == 0x212A) return 'K';
  if (c == 0x017F) return 'S';
  if (c == 0x212B) return 0xC5;
  if (c == 0x1E9E) return 0xDF;
  // Latin-1 case pairs lie 32 apart, as 0xE5 and 0xC5 do. 0xF7 is the division sign, and 32 below
  // it is the multiplication sign, not its capital.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  return c;
}

// The key can be shorter than the input (the three-byte Kelvin sign becomes "K"), so offsets in it
// don't map back to s.
std::string fold_key(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) append_utf8(out, fold_rep(next_code_point(s, i)));
  return out;
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (cp < 0x20) {
          out += "\\u00";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else {
          append_utf8(out, cp);
        }
    }
  }
  out += '"';
}

// Expects a finite d, because the steps below rely on the exponent that scientific form carries.
// Negative zero equals 0 and so is written without its sign.
void append_number(std::string& out, double d) {
  if (d == 0) {
    out += '0';
    return;
  }
  // The shortest digits that read back as d, from the scientific form.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view t(buf, size_t(r.ptr - buf));
  const bool negative = t.front() == '-';
  if (negative) t.remove_prefix(1);
  const size_t e = t.find('e');
  std::string digits;
  for (char c : t.substr(0, e))
    if (c != '.') digits += c;
  // The exponent text keeps its sign and padding, which atoi accepts: 1234.5 arrives as
  // 1.2345e+03, giving digits 12345 and exponent 3.
  const int exp10 = std::atoi(std::string(t.substr(e + 1)).c_str());
  const double a = std::fabs(d);
  if (negative) out += '-';
  if (a < 1e-6 || a >= 1e21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += '.', out += digits.substr(1);
    // The sign is written by hand and to_string drops the padding, so e-07 becomes e-7.
    out += exp10 < 0 ? "e-" : "e+";
    out += std::to_string(exp10 < 0 ? -exp10 : exp10);
    return;
  }
  if (exp10 >= 0) {
    // The exponent is the place of the first digit, so the integer part has one digit more than
    // it. 1234.5 splits after four digits; 1500 has digits 15 and gains two zeros.
    const size_t int_len = size_t(exp10) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  } else {
    out += "0.";
    // For 0.05 the digits are 5 and the exponent -2, so one zero goes in after the point.
    out.append(size_t(-exp10 - 1), '0');
    out += digits;
  }
}

namespace {

void write_value(std::string& out, const json::value& v, bool sort) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    // Integers skip the double path and keep every digit; the integer 1 and the double 1.0 both
    // come out as 1.
    case json::kind::int64: out += std::to_string(v.get_int64()); break;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case json::kind::double_: append_number(out, v.get_double()); break;
    case json::kind::string: append_string(out, std::string_view(v.get_string())); break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        write_value(out, e, sort);
      }
      out += ']';
      break;
    }
    case json::kind::object: {
      std::vector<const json::key_value_pair*> members;
      for (const auto& kv : v.get_object()) members.push_back(&kv);
      // Sorts pointers by key bytes, leaving the value itself untouched; "B" (0x42) comes before
      // "a" (0x61).
      if (sort)
        std::sort(members.begin(), members.end(),
                  [](auto* a, auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
      out += '{';
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ',';
        first = false;
        append_string(out, std::string_view(kv->key()));
        out += ':';
        write_value(out, kv->value(), sort);
      }
      out += '}';
      break;
    }
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The \uXXXX escape at s[i] (s[i] == '\\'), or -1.
int escaped_unit(std::string_view s, size_t i) {
  // All six characters must be present, which keeps the digit loop inside the text.
  if (i + 6 > s.size() || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int h = hex_digit(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

// Only escapes inside strings are changed, and each replacement is as long as what it replaces.
// Malformed text is otherwise copied through, so the parser still reports it.
std::string mend_lone_surrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    const int u = escaped_unit(s, i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      const int low = s.size() > i + 6 && s[i + 6] == '\\' ? escaped_unit(s, i + 6) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(s.substr(i, 12));
        // One less than the twelve characters copied, since the loop adds the last step.
        i += 11;
      } else {
        out += "\\ufffd";
        i += 5;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out += "\\ufffd";
      i += 5;
    } else {
      // Taking both characters also keeps an escaped backslash followed by ud800 from being read
      // as a surrogate escape.
      out += c;
      out += s[i + 1];  // the escaped character, so an escaped quote never ends the string
      ++i;
    }
  }
  return out;
}

namespace {

// The checker's pieces; each advances `i` past what it accepts.
bool skip_json_string(std::string_view s, size_t& i) {  // s[i] == '"'
  for (++i; i < s.size(); ++i) {
    const unsigned char c = s[i];
    if (c == '"') {
      ++i;
      return true;
    }
    if (c < 0x20) return false;
    if (c != '\\') continue;
    if (++i >= s.size()) return false;
    if (s[i] == 'u') {
      // escaped_unit wants the backslash's position, one behind i. Adding 4 then lands on the last
      // hex digit, and the loop moves past it.
      if (escaped_unit(s, i - 1) < 0) return false;
      i += 4;
    } else if (std::string_view("\"\\/bfnrt").find(s[i]) == std::string_view::npos) {
      return false;
    }
  }
  return false;
}

bool skip_digits(std::string_view s, size_t& i) {
  const size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > start;
}

bool skip_json_number(std::string_view s, size_t& i) {
  if (s[i] == '-') ++i;
  // A leading zero stands alone: for 01 this stops after the 0, and well_formed then fails on the
  // 1 because it expects a comma, a closer or the end.
  if (i < s.size() && s[i] == '0') ++i;
  else if (!skip_digits(s, i)) return false;
  if (i < s.size() && s[i] == '.' && !skip_digits(s, ++i)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!skip_digits(s, i)) return false;
  }
  return true;
}

// A scalar at s[i]: string, number, true, false or null.
bool skip_json_scalar(std::string_view s, size_t& i) {
  if (s[i] == '"') return skip_json_string(s, i);
  if (s[i] == '-' || (s[i] >= '0' && s[i] <= '9')) return skip_json_number(s, i);
  for (std::string_view word : {"true", "false", "null"}) {
    // Matches a prefix only; extra letters, as in "trueish", are refused by well_formed's next
    // step.
    if (s.substr(i, word.size()) == word) {
      i += word.size();
      return true;
    }
  }
  return false;
}

void skip_json_ws(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

}  // namespace

// Keeps its own stack of closers instead of recursing, so nesting has no fixed cap here. For
// {"a":[1]} it goes Key, Value, pushes ], takes 1, then pops ] and } and succeeds at the end of
// the text.
bool well_formed(std::string_view s) {
  enum class Next { Value, Key, AfterValue };
  std::vector<char> open;  // the closers still owed, innermost last
  Next next = Next::Value;
  size_t i = 0;
  for (;;) {
    skip_json_ws(s, i);
    if (next == Next::AfterValue) {
      if (open.empty()) return i == s.size();
      if (i >= s.size()) return false;
      if (s[i] == open.back()) {
        open.pop_back();
        ++i;
      } else if (s[i] == ',') {
        ++i;
        // After a comma a key or value must follow, so [1,] and {"a":1,} both fail.
        next = open.back() == '}' ? Next::Key : Next::Value;
      } else {
        return false;
      }
      continue;
    }
    if (i >= s.size()) return false;
    if (next == Next::Key) {
      if (s[i] != '"' || !skip_json_string(s, i)) return false;
      skip_json_ws(s, i);
      if (i >= s.size() || s[i] != ':') return false;
      ++i;
      next = Next::Value;
      continue;
    }
    if (s[i] == '{' || s[i] == '[') {
      const char closer = s[i] == '{' ? '}' : ']';
      skip_json_ws(s, ++i);
      // Empty containers are closed here, because elsewhere a closer is accepted only after a
      // value.
      if (i < s.size() && s[i] == closer) {
        ++i;
        next = Next::AfterValue;
      } else {
        open.push_back(closer);
        next = closer == '}' ? Next::Key : Next::Value;
      }
      continue;
    }
    if (!skip_json_scalar(s, i)) return false;
    next = Next::AfterValue;
  }
}

std::string write(const json::value& v) {
  std::string out;
  write_value(out, v, false);
  return out;
}

std::string write_sorted(const json::value& v) {
  std::string out;
  write_value(out, v, true);
  return out;
}

Result<json::value> parse(std::string_view text) {
  json::parse_options opts;
  // Makes the parser accept raw invalid bytes as they are; append_string turns them into U+FFFD on
  // writing.
  opts.allow_invalid_utf8 = true;
  opts.max_depth = 64;
  json::error_code ec;
  // Must come before parsing, as this option covers raw bytes and not lone surrogate escapes.
  const std::string mended = mend_lone_surrogates(text);
  json::value v = json::parse(json::string_view(mended.data(), mended.size()), ec, {}, opts);
  if (ec) return fail(ec.message());
  return v;
}

Result<json::value> parse_strict(std::string_view text) {
  json::parse_options opts;
  opts.max_depth = 64;
  json::error_code ec;
  // The text goes in unmended, since mending would hide the lone surrogates that must be refused.
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec, {}, opts);
  if (ec) return fail(ec.message());
  return v;
}

}  // namespace qirova::cjson
