/*
 * Turns JSON settings texts into one fixed stored form, so that equal settings written with other
 * spacing, key order or key spelling end up as the same text. Input is parsed, keys that differ
 * from a known name only by folding are dropped or read as that name, and the result is serialized
 * again. Blank input succeeds as an empty string, while input of the wrong shape comes back as a
 * failed Result.
 */
#include "api/canonical_json.h"

#include <boost/json.hpp>

#include "common/canonical_json.h"
#include "common/encoding.h"

namespace qirova::api {
namespace json = boost::json;

// Both indexes advance by whole code points, so the texts may differ in byte length. They are
// equal only if both run out together: "ab" against "abc" leaves the loop with j at 2 of 3 and
// gives false.
bool foldEqual(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (cjson::fold_rep(cjson::next_code_point(a, i)) != cjson::fold_rep(cjson::next_code_point(b, j))) return false;
  return i == a.size() && j == b.size();
}

// A literal null gets its own refusal before the object check. The map orders the members by key,
// which is what later gives the output its fixed order.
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

// The exact spelling stays and other spellings that fold to it go, even if the exact one is
// absent. The iterator comes from erase() because the erased one is no longer valid.
void dropFoldedKeys(std::map<std::string, json::value>& members, std::string_view name) {
  for (auto it = members.begin(); it != members.end();) {
    if (it->first != name && foldEqual(it->first, name)) it = members.erase(it);
    else ++it;
  }
}

namespace {
// A json::object keeps insertion order, so filling it from the ordered map makes the serialized
// keys come out sorted.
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
  // Runs before the lookup, so a config holding only a folded variant of io_settings ends up with
  // neither. Inside io_settings the same is done for storageQuotaMB; deeper objects keep their own
  // order.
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

// Blank text stays "", but a JSON null becomes "[]". Bad syntax, nesting beyond 16 levels and
// wrong member types all give the same shape error. Members other than word and match are left out
// of the result.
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
      // Skipped after the type checks, so an entry with an empty word and a numeric match still
      // fails the whole list.
      if (word.empty()) continue;
      json::object e;
      e.emplace("word", word);
      // The comparison is exact: "exact" stays, while "Exact", "" or an unknown mode becomes
      // "contains".
      e.emplace("match", match == "exact" ? "exact" : "contains");
      out.push_back(std::move(e));
    }
  }
  return json::serialize(out);
}

}  // namespace qirova::api
