/*
 * Parses, validates and re-encodes the JSON parts of a theme: colours, alphas, fonts and
 * background. For a write, parseThemePayload splits the request body into members, validate checks
 * them against the current theme and rewrites them in canonical form, and apply copies them onto
 * the record, so the three must run in that order. For a read, themeAsRead passes the stored text
 * through the same parsers and writers but without the range and key checks. An empty string
 * stands for a missing part throughout, while the text "null" in a payload asks for it to be
 * cleared.
 */
#include "themes/theme_json.h"

#include <boost/json.hpp>
#include <algorithm>
#include <cctype>
#include <cmath>

#include "common/canonical_json.h"
#include "common/encoding.h"
#include "common/text_guard.h"
#include "db/record.h"
#include "db/attachments.h"
#include "db/upload_refs.h"

namespace qirova::themes {
namespace json = boost::json;

// The accepted spellings for both colours and alphas. Validation compares keys byte for byte with
// this list; folding is used only to find case variants of them.
const std::vector<std::string> kThemeColorKeys = {
    "primary",       "secondary", "tertiary",      "input",     "hover",         "active",     "foreground",
    "muted",         "link",      "accent",        "accent-hover", "on-accent",  "danger",     "danger-hover",
    "on-danger",     "success",   "success-hover", "on-success", "warning",      "warning-hover", "on-warning",
    "outline",       "outline-strong", "scrollbar", "scrollbar-hover"};

const std::vector<std::string> kThemeFontScripts = {"zh",       "ja",       "ko",     "ar",      "th",     "devanagari",
                                                    "bengali",  "tamil",    "georgian", "armenian", "hebrew", "ethiopic",
                                                    "myanmar",  "khmer",    "lao",    "tibetan", "sinhala"};

namespace {

// Compared exactly, so "Cover" is refused.
const std::vector<std::string> kSizes = {"cover", "contain", "auto"};
const std::vector<std::string> kPositions = {"center", "top", "bottom", "left", "right"};

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool unicode_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space from both ends.
std::string trim_space(std::string_view s) {
  // `begin` at s.size() means that no visible character has been found yet, and `end` is the byte
  // after the last one. For "  Mine " they finish at 2 and 6, which leaves 4 bytes. For blank text
  // `end` stays 0 and the result is empty.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    if (!unicode_space(cjson::next_code_point(s, i))) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  if (begin >= end) return {};
  return std::string(s.substr(begin, end - begin));
}

// Blank text and the JSON literal null, with or without space around it, both count as no value.
bool empty_or_null(std::string_view raw) {
  const std::string t = trim_space(raw);
  return t.empty() || t == "null";
}

// Exactly seven bytes, so the short form "#abc" fails on length. The cast is needed because
// isxdigit is undefined for negative char values.
bool is_hex_color(std::string_view v) {
  if (v.size() != 7 || v[0] != '#') return false;
  return std::all_of(v.begin() + 1, v.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The parser keeps integers and fractions as different kinds, so 1 and 1.0 have to be brought to
// the same double. Booleans, strings and non-finite values give nullopt.
std::optional<double> number_of(const json::value& v) {
  double d;
  if (v.is_int64()) d = double(v.get_int64());
  else if (v.is_uint64()) d = double(v.get_uint64());
  else if (v.is_double()) d = v.get_double();
  else return std::nullopt;
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// `from_client`: a request body, where text that is not valid UTF-8 is refused.
Result<json::object> parse_object(std::string_view text, bool from_client = false) {
  auto v = from_client ? cjson::parse_strict(text) : cjson::parse(text);
  if (!v) return fail(v.error().message);
  if (!v->is_object()) return fail("json: not an object");
  return std::move(v->as_object());
}

bool fold_equal(std::string_view a, std::string_view b) { return cjson::fold_key(a) == cjson::fold_key(b); }

// Record binding: each member of the object, in document order, goes to the field
// whose name matches regardless of case; the last one wins; null leaves the field.
template <class Fn>
void each_member(const json::object& o, const std::vector<std::string_view>& fields, Fn&& fn) {
  for (const auto& kv : o) {
    const std::string_view key(kv.key());
    for (auto f : fields) {
      if (key == f || fold_equal(key, f)) {
        // Passes on `f`, the listed spelling, not the key as written, so callbacks can compare
        // with plain literals even when the document says "Body".
        if (!kv.value().is_null()) fn(f, kv.value());
        break;
      }
    }
  }
}

// std::map iterates in byte order of the keys, so equal contents always give equal text. A length
// above 1 means that something already follows the brace and a comma is due.
std::string sorted_text_map(const std::map<std::string, std::string>& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    if (out.size() > 1) out += ',';
    cjson::append_string(out, k);
    out += ':';
    cjson::append_string(out, v);
  }
  return out + "}";
}

std::string sorted_number_map(const std::map<std::string, double>& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    if (out.size() > 1) out += ',';
    cjson::append_string(out, k);
    out += ':';
    cjson::append_number(out, v);
  }
  return out + "}";
}

}  // namespace

std::string foldKey(std::string_view s) { return cjson::fold_key(s); }

std::string trimSpace(std::string_view s) { return trim_space(s); }

// Counts code points, not bytes, so a character is never split: with n = 2, "主題色" stops at byte 6
// and gives "主題".
std::string truncateRunes(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    cjson::next_code_point(s, i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

// Text that holds a value is returned as it came, including any outer spaces.
std::string nullToEmpty(std::string_view raw) {
  return empty_or_null(raw) ? std::string() : std::string(raw);
}

// Checks the shape only: unknown keys and text that is no colour pass here and are left to
// validate_colors. A null value is an error, whereas fonts and backgrounds skip null members.
Result<std::map<std::string, std::string>> parseColors(std::string_view text) {
  auto o = parse_object(text);
  if (!o) return std::unexpected(o.error());
  std::map<std::string, std::string> m;
  for (const auto& kv : *o) {
    if (!kv.value().is_string()) return fail("json: colour value is not a string");
    m.insert_or_assign(std::string(kv.key()), std::string(kv.value().get_string()));
  }
  return m;
}

// Accepts any finite number; the 0 to 1 range is enforced in validate_alphas, so stored values
// outside it can still be read.
Result<std::map<std::string, double>> parseAlphas(std::string_view text) {
  auto o = parse_object(text);
  if (!o) return std::unexpected(o.error());
  std::map<std::string, double> m;
  for (const auto& kv : *o) {
    auto d = number_of(kv.value());
    if (!d) return fail("json: alpha is not a number");
    m.insert_or_assign(std::string(kv.key()), *d);
  }
  return m;
}

Result<ThemeFonts> parseFonts(std::string_view text) {
  auto o = parse_object(text);
  if (!o) return std::unexpected(o.error());
  ThemeFonts f;
  // The callback cannot stop each_member, so it records the error here and the result is discarded
  // after the walk.
  bool bad = false;
  each_member(*o, {"body", "mono", "scripts"}, [&](std::string_view name, const json::value& v) {
    if (name == "scripts") {
      if (!v.is_object()) return void(bad = true);
      // A second "scripts" member replaces the first instead of merging with it:
      // {"scripts":{"ja":"A"},"Scripts":{"ko":"B"}} keeps only "ko".
      f.scripts.clear();
      for (const auto& kv : v.get_object()) {
        if (!kv.value().is_string()) return void(bad = true);
        f.scripts.insert_or_assign(std::string(kv.key()), std::string(kv.value().get_string()));
      }
      return;
    }
    if (!v.is_string()) return void(bad = true);
    (name == "body" ? f.body : f.mono) = std::string(v.get_string());
  });
  if (bad) return fail("json: fonts member of the wrong type");
  return f;
}

// Members that are not listed are dropped without an error, so they disappear once the value is
// written back. Ranges and permitted words are checked in validate_background.
Result<ThemeBackground> parseBackground(std::string_view text) {
  auto o = parse_object(text);
  if (!o) return std::unexpected(o.error());
  ThemeBackground b;
  bool bad = false;
  each_member(*o, {"image_url", "opacity", "blur", "size", "position", "surface_opacity", "titlebar_opacity"},
              [&](std::string_view name, const json::value& v) {
                if (name == "image_url" || name == "size" || name == "position") {
                  if (!v.is_string()) return void(bad = true);
                  std::string s(v.get_string());
                  if (name == "image_url") b.image_url = std::move(s);
                  else (name == "size" ? b.size : b.position) = std::move(s);
                  return;
                }
                auto d = number_of(v);
                if (!d) return void(bad = true);
                if (name == "opacity") b.opacity = d;
                else if (name == "blur") b.blur = d;
                else if (name == "surface_opacity") b.surface_opacity = d;
                else b.titlebar_opacity = d;
              });
  if (bad) return fail("json: background member of the wrong type");
  return b;
}

// The member order is fixed and absent members are left out, so the result depends only on the
// contents. A family given as an empty string is present and is still written; an empty script map
// is not.
std::string fontsJSON(const ThemeFonts& f) {
  std::string out = "{";
  auto sep = [&] { if (out.size() > 1) out += ','; };
  if (f.body) sep(), out += "\"body\":", cjson::append_string(out, *f.body);
  if (f.mono) sep(), out += "\"mono\":", cjson::append_string(out, *f.mono);
  if (!f.scripts.empty()) sep(), out += "\"scripts\":", out += sorted_text_map(f.scripts);
  return out + "}";
}

std::string backgroundJSON(const ThemeBackground& b) {
  std::string out = "{";
  auto sep = [&] { if (out.size() > 1) out += ','; };
  // Tests for presence, not for zero, so an opacity of 0 is written and stays different from one
  // that was never set.
  auto num = [&](const char* name, const std::optional<double>& v) {
    if (!v) return;
    sep();
    out += '"';
    out += name;
    out += "\":";
    cjson::append_number(out, *v);
  };
  auto text = [&](const char* name, const std::optional<std::string>& v) {
    if (!v) return;
    sep();
    out += '"';
    out += name;
    out += "\":";
    cjson::append_string(out, *v);
  };
  // The image URL is a plain string in which empty means no image. Size and position are
  // optionals, so an empty text in them would still be written.
  if (!b.image_url.empty()) text("image_url", b.image_url);
  num("opacity", b.opacity);
  num("blur", b.blur);
  text("size", b.size);
  text("position", b.position);
  num("surface_opacity", b.surface_opacity);
  num("titlebar_opacity", b.titlebar_opacity);
  return out + "}";
}

// The reencode functions give text that differs only in spacing or member order the same form,
// which is what makes comparing with stored values meaningful. No value gives an empty string, and
// an error means the shape was wrong.
Result<std::string> reencodeColors(std::string_view text) {
  if (empty_or_null(text)) return std::string();
  auto m = parseColors(text);
  if (!m) return std::unexpected(m.error());
  return sorted_text_map(*m);
}
Result<std::string> reencodeAlphas(std::string_view text) {
  if (empty_or_null(text)) return std::string();
  auto m = parseAlphas(text);
  if (!m) return std::unexpected(m.error());
  return sorted_number_map(*m);
}
Result<std::string> reencodeFonts(std::string_view text) {
  if (empty_or_null(text)) return std::string();
  auto f = parseFonts(text);
  if (!f) return std::unexpected(f.error());
  return fontsJSON(*f);
}
Result<std::string> reencodeBackground(std::string_view text) {
  if (empty_or_null(text)) return std::string();
  auto b = parseBackground(text);
  if (!b) return std::unexpected(b.error());
  return backgroundJSON(*b);
}

// Leaves at most one key per folded form and reports whether it removed any. A misspelt case of a
// known key goes even when the proper key is absent, so {"Primary":...} alone becomes an empty
// map. Among unknown keys the first in byte order stays: of "FOO" and "foo", "FOO" is kept.
template <class V>
bool dropCaseVariants(std::map<std::string, V>& m, const std::vector<std::string>& known) {
  std::map<std::string, std::string> known_folds;  // fold -> known key
  for (const auto& k : known) known_folds.emplace(foldKey(k), k);
  bool removed = false;
  for (auto it = m.begin(); it != m.end();) {
    if (!contains(known, it->first) && known_folds.count(foldKey(it->first))) {
      it = m.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  // The groups hold copies of the keys, so erasing from `m` below does not disturb the loop over
  // them.
  std::map<std::string, std::vector<std::string>> groups;  // keys already in byte order
  for (const auto& [k, v] : m) groups[foldKey(k)].push_back(k);
  for (const auto& [fold, keys] : groups) {
    if (keys.size() < 2) continue;
    std::string kept = keys.front();
    for (const auto& k : keys)
      if (contains(known, k)) {
        kept = k;
        break;
      }
    for (const auto& k : keys)
      if (k != kept) m.erase(k), removed = true;
  }
  return removed;
}
// The template body is visible only here, so other source files can link against just these two
// value types.
template bool dropCaseVariants(std::map<std::string, std::string>&, const std::vector<std::string>&);
template bool dropCaseVariants(std::map<std::string, double>&, const std::vector<std::string>&);

// A CSS family name safe inside quotes: 1 to 100 bytes of UTF-8 (other bytes would be
// stored, listed and written into style sheets), no control character and none of the
// characters that could end the quoted text.
bool validFontFamily(std::string_view family) {
  // The limit counts bytes: 33 characters of three bytes each make 99 and pass, 34 make 102 and
  // fail.
  if (family.empty() || family.size() > 100 || !str::valid_utf8(family)) return false;
  static constexpr std::string_view kRefused = "'\"\\;{}()<>/*,:@!";
  for (size_t i = 0; i < family.size();) {
    const char32_t c = cjson::next_code_point(family, i);
    if (c < 0x20 || c == 0x7F) return false;
    // The ASCII test must come before the cast. U+0127 cut down to a char would be 0x27, the
    // apostrophe, and a harmless letter would be refused.
    if (c < 0x80 && kRefused.find(char(c)) != std::string_view::npos) return false;
  }
  return true;
}

// Returns the canonical text, or a message with the text left empty. Values equal to those in
// `current` are not checked again, so a theme holding a font that would now be refused can still
// be saved as long as that font is unchanged.
FontsCheck checkThemeFontsChange(std::string_view next, std::string_view current) {
  auto canonical = reencodeFonts(next);
  if (!canonical) return {"", "Invalid fonts JSON format"};
  auto parsed = parseFonts(next);
  if (!parsed) return {"", "Invalid fonts JSON format"};
  ThemeFonts f = std::move(*parsed);
  // Only a removed script makes the text out of date; otherwise it already matches the parsed
  // value.
  if (dropCaseVariants(f.scripts, kThemeFontScripts)) *canonical = fontsJSON(f);
  ThemeFonts cur;
  // If the current fonts cannot be parsed, `cur` stays empty and every new value gets the full
  // check.
  if (!current.empty())
    if (auto c = parseFonts(current)) cur = std::move(*c);
  auto family_ok = [](const std::optional<std::string>& v, const std::optional<std::string>& was) {
    return !v || (was && *was == *v) || validFontFamily(*v);
  };
  if (!family_ok(f.body, cur.body) || !family_ok(f.mono, cur.mono)) return {"", "Invalid font family"};
  for (const auto& [key, family] : f.scripts) {
    auto was = cur.scripts.find(key);
    // Both script and family must match to skip the checks. A new family under an unknown script
    // is therefore refused, though the old pair may stay.
    if (was != cur.scripts.end() && was->second == family) continue;
    if (!contains(kThemeFontScripts, key)) return {"", "Invalid font script: " + key};
    if (!validFontFamily(family)) return {"", "Invalid font family"};
  }
  return {std::move(*canonical), ""};
}

namespace {

// Like the other validate helpers, returns an empty string when all is well and otherwise the
// message for the client. A missing name is fine on update and means that the old one stays.
std::string validate_name(ThemePayload& p, const db::Theme* current) {
  if (!p.name) return current ? "" : "Name is required";
  p.name = trim_space(*p.name);
  // An unchanged name passes even if it breaks the present rules, so other parts of such a theme
  // can still be edited.
  if (current && *p.name == current->name) return "";
  const size_t n = str::utf8_length(*p.name);
  if (n < 1 || n > kThemeNameMax) return "Name must be 1-" + std::to_string(kThemeNameMax) + " characters";
  if (str::has_control(*p.name)) return "Name must not contain control characters";
  return "";
}

std::string validate_colors(ThemePayload& p, const db::Theme* current) {
  // Null counts as missing: an error on create, no change on update. Colours can be replaced but
  // not cleared.
  if (empty_or_null(p.colors)) {
    if (!current) return "Colors are required";
    return "";
  }
  auto m = parseColors(p.colors);
  if (!m) return "Invalid colors JSON format";
  // Must run before the key check below; otherwise "Primary" would be reported as an invalid key
  // instead of being dropped.
  dropCaseVariants(*m, kThemeColorKeys);
  // Rewrites the payload before the values are checked, so `p` may be used only if validate ends
  // without a message.
  p.colors = sorted_text_map(*m);
  std::map<std::string, std::string> cur;
  if (current)
    if (auto c = parseColors(current->colors)) cur = std::move(*c);
  for (const auto& [k, v] : *m) {
    // Skips a pair whose key and value are both as stored. The map is walked in byte order, so the
    // message names the first bad key in that order, not in the order of the request.
    if (auto it = cur.find(k); it != cur.end() && it->second == v) continue;
    if (!contains(kThemeColorKeys, k)) return "Invalid color key: " + k;
    if (!is_hex_color(v)) return "Invalid color value for " + k;
  }
  return "";
}

std::string validate_alphas(ThemePayload& p, const db::Theme* current) {
  // Null passes here and makes apply clear the alphas, unlike colours.
  if (empty_or_null(p.color_alphas)) return "";
  auto m = parseAlphas(p.color_alphas);
  if (!m) return "Invalid color_alphas JSON format";
  dropCaseVariants(*m, kThemeColorKeys);
  p.color_alphas = sorted_number_map(*m);
  std::map<std::string, double> cur;
  if (current)
    if (auto c = parseAlphas(current->color_alphas)) cur = std::move(*c);
  for (const auto& [k, v] : *m) {
    if (auto it = cur.find(k); it != cur.end() && it->second == v) continue;
    if (!contains(kThemeColorKeys, k)) return "Invalid color key: " + k;
    // Both ends are allowed: 0 and 1 pass, 1.5 does not.
    if (!(v >= 0 && v <= 1)) return "Alpha for " + k + " must be between 0 and 1";
  }
  return "";
}

std::string validate_background(ThemePayload& p, const db::Theme* current) {
  if (empty_or_null(p.background)) return "";
  auto canonical = reencodeBackground(p.background);
  if (!canonical) return "Invalid background JSON format";
  auto image = db::theme_background_image(*canonical);
  if (!image) return "Invalid background JSON format";
  p.background = *canonical;
  // Set before the shortcut for unchanged backgrounds, so the caller learns the image URL in that
  // case too.
  p.background_image = *image;
  if (current) {
    // The background is compared as a whole: changing one member brings the checks back for all of
    // them. The stored text is re-encoded first, so a different member order or spacing does not
    // count as a change.
    auto stored = reencodeBackground(current->background);
    if (stored && *stored == *canonical) return "";
  }
  auto b = parseBackground(*canonical);
  if (!b) return "Invalid background JSON format";
  auto unit = [](const std::optional<double>& v) { return !v || (*v >= 0 && *v <= 1); };
  // Members in ascending name order, so the message names the first bad one.
  if (b->blur && !(*b->blur >= 0 && *b->blur <= 100)) return "Background blur must be between 0 and 100";
  if (!unit(b->opacity)) return "Background opacity must be between 0 and 1";
  if (b->position && !contains(kPositions, *b->position)) return "Invalid background position";
  if (b->size && !contains(kSizes, *b->size)) return "Invalid background size";
  if (!unit(b->surface_opacity)) return "Background surface_opacity must be between 0 and 1";
  if (!unit(b->titlebar_opacity)) return "Background titlebar_opacity must be between 0 and 1";
  return "";
}

}  // namespace

// `current` is null for a new theme. The helpers run in a fixed order and the first message ends
// the work, so a body with a bad name and a bad colour reports the name. Along the way the members
// of `p` are replaced by their canonical text.
std::string validate(ThemePayload& p, const db::Theme* current) {
  if (auto m = validate_name(p, current); !m.empty()) return m;
  if (auto m = validate_colors(p, current); !m.empty()) return m;
  if (auto m = validate_alphas(p, current); !m.empty()) return m;
  if (!empty_or_null(p.fonts)) {
    // With no current theme the comparison text is empty, so each font is checked as new.
    auto check = checkThemeFontsChange(p.fonts, current ? std::string_view(current->fonts) : std::string_view());
    if (!check.message.empty()) return check.message;
    p.fonts = std::move(check.canonical);
  }
  return validate_background(p, current);
}

// Copies the texts without looking into them, so `p` must have passed validate first. An empty
// string leaves the field of `t` alone, and "null" empties it.
void apply(const ThemePayload& p, db::Theme& t) {
  if (p.name) t.name = *p.name;
  // Null is ignored here instead of clearing the field, in line with validate_colors, which treats
  // it as not given.
  if (!empty_or_null(p.colors)) t.colors = p.colors;
  if (!p.color_alphas.empty()) t.color_alphas = nullToEmpty(p.color_alphas);
  if (!p.fonts.empty()) t.fonts = nullToEmpty(p.fonts);
  if (!p.background.empty()) t.background = nullToEmpty(p.background);
  if (p.inherit_background) t.inherit_background = *p.inherit_background;
  if (p.inherit_colors) t.inherit_colors = *p.inherit_colors;
  if (p.inherit_fonts) t.inherit_fonts = *p.inherit_fonts;
}

// Size is tested before parsing, as an overflowed body is not worth reading. On Invalid, `out` may
// already be partly filled and must not be used.
BindError parseThemePayload(std::string_view body, bool overflowed, ThemePayload& out) {
  if (overflowed || body.size() > kThemeBodyMax) return BindError::TooLarge;
  auto o = parse_object(body, true);
  if (!o) return BindError::Invalid;
  bool bad = false;
  each_member(*o,
              {"name", "colors", "color_alphas", "fonts", "background", "inherit_background", "inherit_colors",
               "inherit_fonts"},
              [&](std::string_view name, const json::value& v) {
                if (name == "name") {
                  if (!v.is_string()) return void(bad = true);
                  out.name = std::string(v.get_string());
                } else if (name.starts_with("inherit_")) {
                  // Only true and false are accepted; 0, 1 or "true" make the whole body invalid.
                  if (!v.is_bool()) return void(bad = true);
                  (name == "inherit_background" ? out.inherit_background
                   : name == "inherit_colors"   ? out.inherit_colors
                                                : out.inherit_fonts) = v.get_bool();
                } else {
                  // The four structured members are kept as text whatever their type. An array for
                  // "colors" gets through here and is refused later by validate with a message of
                  // its own.
                  std::string raw = cjson::write(v);
                  if (name == "colors") out.colors = std::move(raw);
                  else if (name == "color_alphas") out.color_alphas = std::move(raw);
                  else if (name == "fonts") out.fonts = std::move(raw);
                  else out.background = std::move(raw);
                }
              });
  // A raw member given as null: each_member skips nulls, so mark them here.
  for (const auto& kv : *o) {
    // Only the raw members need the mark. A null name or inherit flag stays unset, which already
    // means no change.
    if (!kv.value().is_null()) continue;
    const std::string_view key(kv.key());
    for (auto [name, field] : {std::pair<std::string_view, std::string*>{"colors", &out.colors},
                               {"color_alphas", &out.color_alphas},
                               {"fonts", &out.fonts},
                               {"background", &out.background}})
      if (key == name || fold_equal(key, name)) *field = "null";
  }
  return bad ? BindError::Invalid : BindError::None;
}

// An empty URL passes because it means no image. Otherwise the URL must be a trackable upload and
// hold no quote, parenthesis, backslash or white space, since these could end a quoted or bare CSS
// url() value.
bool themeImageURLSafe(std::string_view url) {
  if (url.empty()) return true;
  if (!db::is_trackable_upload_url(url)) return false;
  if (url.find_first_of("\"'()\\") != std::string_view::npos) return false;
  for (size_t i = 0; i < url.size();)
    if (unicode_space(cjson::next_code_point(url, i))) return false;
  return true;
}

// Text that cannot be parsed gives an empty background. If only the image URL is refused, that
// member is dropped and opacity, blur and the rest are kept.
std::string rereadThemeBackground(std::string_view background) {
  if (empty_or_null(background)) return "";
  auto b = parseBackground(background);
  if (!b) return "";
  if (!themeImageURLSafe(b->image_url)) b->image_url.clear();
  return backgroundJSON(*b);
}

// Applies the same parsing and URL test as rereadThemeBackground, so it names exactly the image
// that a reader of the theme is shown.
std::string shownThemeBackgroundImage(std::string_view background) {
  if (empty_or_null(background)) return "";
  auto b = parseBackground(background);
  if (!b || !themeImageURLSafe(b->image_url)) return "";
  return b->image_url;
}

// Works on a copy and leaves the stored record as it is. A part that cannot be parsed becomes
// empty, so one damaged column does not make the whole theme unreadable.
db::Theme themeAsRead(const db::Theme& t) {
  db::Theme r = t;
  r.colors = reencodeColors(t.colors).value_or("");
  r.color_alphas = reencodeAlphas(t.color_alphas).value_or("");
  r.fonts = reencodeFonts(t.fonts).value_or("");
  r.background = rereadThemeBackground(t.background);
  return r;
}

void themesAsRead(std::vector<db::Theme>& list) {
  for (auto& t : list) t = themeAsRead(t);
}

// Converts the record as it stands. Callers that want the cleaned-up form must run themesAsRead
// first, as the list handler does.
json::object themeJSON(const db::Theme& t) { return db::to_json(t); }

}  // namespace qirova::themes
