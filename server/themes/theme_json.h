#pragma once
// A theme's JSON fields (colours, alphas, fonts, background): the request body that
// creates or changes a theme, every validation rule, the canonical stored text, and
// the read form that every answer and event carries (unreadable JSON and unsafe
// image addresses blanked).
#include <boost/json/object.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/schema_media.h"

namespace qirova::themes {

extern const std::vector<std::string> kThemeColorKeys;    // the 25 colour roles
extern const std::vector<std::string> kThemeFontScripts;  // the 17 script keys
inline constexpr size_t kThemeNameMax = 32;
inline constexpr size_t kThemeBodyMax = 65536;

struct ThemeFonts {
  std::optional<std::string> body, mono;
  std::map<std::string, std::string> scripts;
};

struct ThemeBackground {
  std::string image_url;
  std::optional<double> opacity, blur;
  std::optional<std::string> size, position;
  std::optional<double> surface_opacity, titlebar_opacity;
};

// The body of the create and update routes. The four JSON members are kept as
// JSON text: "" when absent, "null" when given as null.
struct ThemePayload {
  std::optional<std::string> name;
  std::string colors, color_alphas, fonts, background;
  std::optional<bool> inherit_background, inherit_colors, inherit_fonts;
  std::string background_image;  // set by validate: the new background's image_url
};

enum class BindError { None, TooLarge, Invalid };
// Reads the body (one JSON object, member names matched regardless of case, unknown
// members ignored, null counts as absent for name and the flags).
BindError parseThemePayload(std::string_view body, bool overflowed, ThemePayload& out);

// Empty when acceptable; else the message. Rewrites the payload in place (trimmed
// name, canonical texts, background image). `current` is the stored theme in read
// form for an update, nullptr on create.
std::string validate(ThemePayload& p, const db::Theme* current);
void apply(const ThemePayload& p, db::Theme& t);
std::string nullToEmpty(std::string_view raw);

// Canonical texts; "" for an empty or "null" text. A parse or shape error is an error.
Result<std::string> reencodeColors(std::string_view text);
Result<std::string> reencodeAlphas(std::string_view text);
Result<std::string> reencodeFonts(std::string_view text);
Result<std::string> reencodeBackground(std::string_view text);
Result<std::map<std::string, std::string>> parseColors(std::string_view text);
Result<std::map<std::string, double>> parseAlphas(std::string_view text);
Result<ThemeFonts> parseFonts(std::string_view text);
Result<ThemeBackground> parseBackground(std::string_view text);
std::string fontsJSON(const ThemeFonts& f);
std::string backgroundJSON(const ThemeBackground& b);

template <class V>
bool dropCaseVariants(std::map<std::string, V>& m, const std::vector<std::string>& known);
std::string foldKey(std::string_view s);
bool validFontFamily(std::string_view family);

struct FontsCheck {
  std::string canonical;
  std::string message;
};
FontsCheck checkThemeFontsChange(std::string_view next, std::string_view current);

db::Theme themeAsRead(const db::Theme& t);
void themesAsRead(std::vector<db::Theme>& list);
std::string rereadThemeBackground(std::string_view background);
std::string shownThemeBackgroundImage(std::string_view background);
bool themeImageURLSafe(std::string_view url);

// The JSON of a theme as answers and events carry it (call on the read form).
boost::json::object themeJSON(const db::Theme& t);
// Unicode white space trimmed from both ends.
std::string trimSpace(std::string_view s);
// The first n code points.
std::string truncateRunes(std::string_view s, size_t n);

}  // namespace qirova::themes
