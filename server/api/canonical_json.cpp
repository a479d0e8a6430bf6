#include "api/canonical_json.h"

#include <boost/json.hpp>

#include "common/encoding.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

// Next code point of UTF-8 text (invalid bytes read as U+FFFD, one byte each).
char32_t next_cp(std::string_view s, size_t& i) {
  unsigned char c = s[i];
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 1) {
    ++i;
    return c;
  }
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  i += n;
  return cp;
}

// One representative per simple case-folding orbit, for the letters member names
// are written in: ASCII and Latin-1 letters, with the Kelvin sign, the long s and
// the Angstrom sign, which fold onto them.
char32_t fold_cp(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c == 0x212A) return 'k';
  if (c == 0x017F) return 's';
  if (c == 0x212B) return 0xE5;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  return c;
}

}  // namespace

bool foldEqual(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (fold_cp(next_cp(a, i)) != fold_cp(next_cp(b, j))) return false;
  return i == a.size() && j == b.size();
}

Result<std::map<std::string, json::value>> decodeJSONObject(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return fail(ec.message());
  if (v.is_null()) return fail("not an object");
  if (!v.is_object()) return fail("json: cannot unmarshal " + std::string(v.is_array() ? "array" : "value") +
                                  " into an object");
  std::map<std::string, json::value> out;
  for (auto& kv : v.as_object()) out.insert_or_assign(std::string(kv.key()), kv.value());
  return out;
}

void dropFoldedKeys(std::map<std::string, json::value>& members, std::string_view name) {
  for (auto it = members.begin(); it != members.end();) {
    if (it->first != name && foldEqual(it->first, name)) it = members.erase(it);
    else ++it;
  }
}

namespace {
json::object sorted_object(const std::map<std::string, json::value>& m) {
  json::object o;
  o.reserve(m.size());
  for (const auto& [k, v] : m) o.emplace(k, v);
  return o;
}
}  // namespace

Result<std::string> CanonicalIOChannelConfig(std::string_view text) {
  if (str::trim(text).empty()) return std::string();
  auto obj = decodeJSONObject(text);
  if (!obj) return fail("IO channel config must be a JSON object");
  dropFoldedKeys(*obj, "io_settings");
  if (auto it = obj->find("io_settings"); it != obj->end() && it->second.is_object()) {
    std::map<std::string, json::value> inner;
    for (auto& kv : it->second.as_object()) inner.insert_or_assign(std::string(kv.key()), kv.value());
    dropFoldedKeys(inner, "storageQuotaMB");
    it->second = sorted_object(inner);
  }
  try {
    return json::serialize(sorted_object(*obj));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace qirova::api

namespace qirova::api {
namespace {

// The member of that name: the exact spelling first, else the first folded match.
const json::value* memberFolded(const json::object& o, std::string_view name) {
  if (const json::value* v = o.if_contains(name)) return v;
  const json::value* found = nullptr;
  for (const auto& kv : o)
    if (foldEqual(std::string_view(kv.key()), name)) found = &kv.value();  // a repeat keeps its last value
  return found;
}

// A text member, absent or null as "", anything else a shape error.
bool textMember(const json::object& o, std::string_view name, std::string& out) {
  const json::value* v = memberFolded(o, name);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

bool onlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

Result<std::string> CanonicalBannedWords(std::string_view text) {
  if (onlySpace(text)) return std::string();
  json::error_code ec;
  json::parse_options opts;
  opts.max_depth = 16;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec, {}, opts);
  if (ec || !(v.is_array() || v.is_null())) return fail(std::string(kBannedWordsShape));
  json::array out;
  if (v.is_array()) {
    for (const auto& item : v.get_array()) {
      if (!item.is_object()) return fail(std::string(kBannedWordsShape));
      std::string word, match;
      if (!textMember(item.get_object(), "word", word) || !textMember(item.get_object(), "match", match))
        return fail(std::string(kBannedWordsShape));
      if (word.empty()) continue;
      json::object e;
      e.emplace("word", word);
      e.emplace("match", match == "exact" ? "exact" : "contains");
      out.push_back(std::move(e));
    }
  }
  return json::serialize(out);
}

}  // namespace qirova::api
