/*
 * Rewrites stored JSON texts into one compact canonical form. An object is first accepted by the
 * parser, then compacted as text and cut into member names and raw value texts; a sorted map fixes
 * the order when they are written back. The channel config takes this path at two levels, while
 * the banned-word list is rebuilt from parsed values. The text scanners report no errors
 * themselves, so they must run only on text the parser has accepted.
 */
#include "common/canonical_values.h"

#include <boost/json.hpp>
#include <unicode/uchar.h>

#include "common/canonical_json.h"
#include "common/encoding.h"

namespace qirova::cjson {
namespace json = boost::json;

// Each name has its own index because characters that fold alike may differ in byte length: the
// Kelvin sign takes three bytes, k takes one.
bool foldEqual(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = UChar32(next_code_point(a, i)), cb = UChar32(next_code_point(b, j));
    if (ca != cb && u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) return false;
  }
  // Both must end together: "io" against "io_settings" leaves the loop with j at 2 of 11 and is
  // unequal.
  return i == a.size() && j == b.size();
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Compacts JSON text the reader has accepted: white space between tokens dropped,
// escapes inside strings kept, other characters written as the canonical writer does.
std::string compact(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (!in_string) {
      if (!isSpace(c)) out += c;
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
    } else if (c == '\\' && i + 1 < s.size()) {
      out.append(s.substr(i, 2));
      i += 2;
    } else {
      // One character through the canonical writer, without its quotes.
      const char32_t cp = next_code_point(s, i);
      std::string one;
      append_utf8(one, cp);
      std::string quoted;
      append_string(quoted, one);
      // A plain letter comes back as three characters, of which the middle one is kept; a
      // two-character escape comes back as four, of which two are kept.
      out.append(quoted, 1, quoted.size() - 2);
    }
  }
  return out;
}

// The end of the JSON value starting at s[i] in compact text.
size_t valueEnd(std::string_view s, size_t i) {
  // Counts brackets opened inside the value. In {"a":[1,2],"b":3} from index 5, the comma at 7 has
  // depth 1 and is passed; the one at 10 has depth 0 and ends the value.
  int depth = 0;
  bool in_string = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      // This bracket closes the enclosing object, not the value.
      if (depth == 0) return i;
      --depth;
    } else if (c == ',' && depth == 0) return i;
  }
  return i;
}

}  // namespace

Result<RawMembers> decodeJSONObject(std::string_view text) {
  // The parsed value serves to check syntax and type; the members themselves are cut from the
  // text.
  auto v = parse(text);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return fail("not an object");
  if (!v->is_object())
    return fail("json: cannot unmarshal " + std::string(v->is_array() ? "array" : "value") + " into an object");
  const std::string c = compact(text);
  RawMembers out;
  size_t i = 1;  // past '{'
  while (i < c.size() && c[i] != '}') {
    // The name's string token, then ':' and the value.
    size_t k = i + 1;
    for (; k < c.size() && c[k] != '"'; ++k)
      if (c[k] == '\\') ++k;
    auto name = parse(std::string_view(c).substr(i, k + 1 - i));
    if (!name || !name->is_string()) return fail("malformed member name");
    // In {"a":1} the name starts at i = 1 and its closing quote is at k = 3, so the value starts
    // at 5 and ends at 6.
    const size_t vstart = k + 2;  // past '":'
    const size_t vend = valueEnd(c, vstart);
    out.insert_or_assign(std::string(name->get_string()), RawJSON{c.substr(vstart, vend - vstart)});
    i = vend < c.size() && c[vend] == ',' ? vend + 1 : vend;
  }
  return out;
}

std::string writeRawObject(const RawMembers& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    append_string(out, name);
    out += ':';
    // Goes out verbatim, so the text must already be compact JSON.
    out += value.text;
  }
  out += '}';
  return out;
}

Result<std::string> CanonicalIOChannelConfig(std::string_view text) {
  if (str::trim(text).empty()) return std::string();
  auto obj = decodeJSONObject(text);
  if (!obj) return fail("IO channel config must be a JSON object");
  // A variant is dropped, not renamed: {"IO_Settings":{}} becomes {}.
  dropFoldedKeys(*obj, "io_settings");
  // An `io_settings` that is not an object stays as it is.
  if (auto it = obj->find("io_settings"); it != obj->end() && it->second.text.starts_with('{')) {
    if (auto inner = decodeJSONObject(it->second.text)) {
      dropFoldedKeys(*inner, "storageQuotaMB");
      it->second.text = writeRawObject(*inner);
    }
  }
  return writeRawObject(*obj);
}

namespace {

// The member of that name: the exact spelling first, else the last folded match.
const json::value* memberFolded(const json::object& o, std::string_view name) {
  if (const json::value* v = o.if_contains(name)) return v;
  const json::value* found = nullptr;
  for (const auto& kv : o)
    if (foldEqual(std::string_view(kv.key()), name)) found = &kv.value();  // a repeat keeps its last value
  return found;
}

// A text member, absent or null as "", anything else a shape error.
bool textMember(const json::object& o, std::string_view name, std::string& out) {
  // `out` is untouched when the member is absent or null, so the caller passes in an empty string.
  const json::value* v = memberFolded(o, name);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

}  // namespace

Result<std::string> CanonicalBannedWords(std::string_view text) {
  if (str::trim(text).empty()) return std::string();
  auto v = parse(text);
  if (!v || !(v->is_array() || v->is_null())) return fail(std::string(kBannedWordsShape));
  json::array out;
  if (v->is_array()) {
    for (const auto& item : v->get_array()) {
      if (!item.is_object()) return fail(std::string(kBannedWordsShape));
      std::string word, match;
      if (!textMember(item.get_object(), "word", word) || !textMember(item.get_object(), "match", match))
        return fail(std::string(kBannedWordsShape));
      // Comes after the shape checks: an entry with an empty word still fails the list if its
      // `match` is a number.
      if (word.empty()) continue;
      json::object e;
      e.emplace("word", word);
      // Case counts here: "Exact" becomes "contains".
      e.emplace("match", match == "exact" ? "exact" : "contains");
      out.push_back(std::move(e));
    }
  }
  return write(out);
}

}  // namespace qirova::cjson
