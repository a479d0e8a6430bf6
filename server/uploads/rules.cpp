/*
 * Holds the rules an upload is judged by: the purpose and byte limit of its context, the refused
 * extensions, the type shown by its leading bytes, and the parts of its stored name. AdmitUpload
 * asks for purpose and limit before the body is read; StoreUpload applies the blacklist, the type
 * checks and the naming once the file has arrived. Settings are read from the database on each
 * call and not cached here. The context-specific limit functions return 0 when they have no usable
 * value, and uploadLimitFor then keeps the limit it already had.
 */
#include "uploads/rules.h"

#include <cmath>

#include "common/encoding.h"
#include "db/schema_accounts.h"
#include "db/uploads.h"
#include "worker/channel_rules.h"

namespace qirova::uploads {
namespace {

std::optional<std::string> setting(db::Querier& q, std::string_view key) {
  auto v = db::get_server_setting(q, key);
  // A failed read and an absent setting look the same to callers.
  if (!v || !*v) return std::nullopt;
  return **v;
}

// A base-10 integer setting in KiB; positive values in bytes, else 0.
int64_t kb_setting(db::Querier& q, std::string_view key) {
  auto v = setting(q, key);
  if (!v) return 0;
  auto n = str::to_int(*v);
  // The upper bound keeps the multiplication by 1024 from overflowing; a setting of 512 gives
  // 524288 bytes.
  if (!n || *n <= 0 || *n > (INT64_MAX / 1024)) return 0;
  return *n * 1024;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

int64_t getIntSetting(db::Querier& q, std::string_view key, int64_t def) { return db::get_int_setting(q, key, def); }

std::string resolveUploadPrefix(std::string_view context) {
  for (const auto& p : db::upload_purposes())
    if (context == p) return p;
  // An unknown context counts as a message, so with a channel id it also goes through
  // AdmitUpload's channel checks.
  return "msg";
}

// For these purposes add_image_fields returns the file's own URL as the thumbnail and generates no
// derivatives.
bool isStickerLikePurpose(std::string_view p) {
  return p == "sticker" || p == "personal_sticker" || p == "sticker_pack_icon" || p == "personal_sticker_pack_icon" ||
         p == "sfx_pack_icon" || p == "personal_sfx_pack_icon";
}

bool isSoundBoardContext(std::string_view c) { return c == "sfx" || c == "personal_sfx"; }

int64_t getDMMaxUploadSize(db::Querier& q) {
  auto v = setting(q, "dm_max_upload_size_mb");
  if (!v) return 0;
  char* end = nullptr;
  std::string text(*v);
  double mb = std::strtod(text.c_str(), &end);
  // The whole text must be a number: "1.5" is accepted, "25MB" gives 0.
  if (text.empty() || end != text.c_str() + text.size() || std::isnan(mb) || mb <= 0) return 0;
  // Infinity and huge values are capped before the conversion to bytes; the cap is
  // 10,485,760,000,000 bytes, well inside int64_t.
  if (std::isinf(mb) || mb > 10'000'000.0) return int64_t(10'000'000) * 1048576;
  return worker::mbToBytes(mb);
}

int64_t getStickerContextMaxSize(db::Querier& q, std::string_view c) {
  if (c == "sticker" || c == "personal_sticker") return kb_setting(q, "max_sticker_size_kb");
  if (c == "sticker_pack_icon" || c == "personal_sticker_pack_icon") return kb_setting(q, "max_sticker_pack_icon_size_kb");
  return 0;
}

int64_t getSoundContextMaxSize(db::Querier& q, std::string_view c) {
  if (c == "sfx" || c == "personal_sfx") return kb_setting(q, "max_sound_size_kb");
  if (c == "sfx_pack_icon" || c == "personal_sfx_pack_icon") return kb_setting(q, "max_sound_pack_icon_size_kb");
  return 0;
}

int64_t getThemeContextMaxSize(db::Querier& q, std::string_view c) {
  if (c != "theme") return 0;
  int64_t kb = getIntSetting(q, "max_theme_background_size_kb", 0);
  return kb > INT64_MAX / 1024 ? 0 : kb * 1024;
}

// Direct message, sound and sticker limits replace the general one and may raise it, whereas the
// theme limit can only lower it. With a general limit of 50 MiB, a theme setting of 100 MiB still
// leaves 50 MiB.
int64_t uploadLimitFor(db::Querier& q, std::string_view context) {
  int64_t limit = worker::getMaxUploadSize(q);
  if (context == "dm") {
    if (int64_t dm = getDMMaxUploadSize(q); dm > 0) limit = dm;
  }
  if (int64_t s = getSoundContextMaxSize(q, context); s > 0) limit = s;
  else if (int64_t s2 = getStickerContextMaxSize(q, context); s2 > 0) limit = s2;
  if (int64_t t = getThemeContextMaxSize(q, context); t > 0 && t < limit) limit = t;
  return limit;
}

std::vector<std::string> getFileBlacklist(db::Querier& q) {
  std::vector<std::string> out;
  auto v = setting(q, "file_blacklist");
  if (!v) return out;
  for (std::string_view item : str::split(*v, ',')) {
    std::string e = str::lower(str::trim(item));
    if (e.empty()) continue;
    // Entries gain their dot here, so "EXE" and ".exe" both end up as ".exe".
    if (e[0] != '.') e.insert(e.begin(), '.');
    out.push_back(std::move(e));
  }
  return out;
}

// The comparison is exact, so the extension must arrive in lower case with its dot, as checkType
// passes it.
bool isBlacklisted(const std::vector<std::string>& list, std::string_view ext) {
  for (const auto& e : list)
    if (e == ext) return true;
  return false;
}

std::string sniffUploadType(std::string_view h) {
  if (h.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (h.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (h.starts_with("GIF87a") || h.starts_with("GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF chunk size and are skipped; the mark at 8 to 13 is why 14 bytes are
  // needed.
  if (h.size() >= 14 && h.starts_with("RIFF") && h.substr(8, 6) == "WEBPVP") return "image/webp";
  if (h.starts_with("ID3")) return "audio/mpeg";
  // Audio without an ID3 tag lands here too; on the sound board checkType then accepts it by its
  // extension.
  return "application/octet-stream";
}

std::string imageExtByMime(std::string_view m) {
  if (m == "image/png") return ".png";
  if (m == "image/jpeg") return ".jpg";
  if (m == "image/gif") return ".gif";
  if (m == "image/webp") return ".webp";
  return "";
}

std::string audioExtByMime(std::string_view m) {
  if (m == "audio/mpeg" || m == "audio/mp3") return ".mp3";
  if (m == "audio/ogg") return ".ogg";
  if (m == "audio/wav" || m == "audio/x-wav") return ".wav";
  if (m == "audio/webm") return ".webm";
  return "";
}

// The extension tables double as the type tests, so adding a MIME type there also makes it count
// as an image or audio.
bool isImageMime(std::string_view m) { return !imageExtByMime(m).empty(); }
bool isAudioMime(std::string_view m) { return !audioExtByMime(m).empty(); }
bool isSoundBoardExt(std::string_view e) { return e == ".mp3" || e == ".ogg" || e == ".wav" || e == ".webm"; }

std::string clientExtension(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? name : name.substr(sep + 1);
  // Searching only after the last separator keeps a dotted folder out: "a.d/file" has no
  // extension, "x.tar.gz" gives ".gz".
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

std::string sanitizeBaseName(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  // Cuts the extension only when the dot belongs to the last path element.
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) name = name.substr(0, dot);
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == ' ' || c == '.') out.push_back('-');
    else if (ascii_alnum(static_cast<char>(c)) || c == '-' || c == '_') out.push_back(static_cast<char>(c));
    // Everything else, non-ASCII bytes included, is dropped.
  }
  std::string squeezed;
  // Keeps one dash of each run: "my..photo (1).png" has become "my--photo-1" and now turns into
  // "my-photo-1".
  for (char c : out)
    if (!(c == '-' && !squeezed.empty() && squeezed.back() == '-')) squeezed.push_back(c);
  auto trim_dashes = [](std::string& s, bool front) {
    while (!s.empty() && s.back() == '-') s.pop_back();
    if (front) {
      size_t k = 0;
      while (k < s.size() && s[k] == '-') ++k;
      s.erase(0, k);
    }
  };
  trim_dashes(squeezed, true);
  if (squeezed.size() > 40) {
    // The cut can leave a dash at the end, so the tail is trimmed again; the front is already
    // clear.
    squeezed.resize(40);
    trim_dashes(squeezed, false);
  }
  return squeezed;
}

std::string sanitizeExt(std::string_view ext) {
  if (ext.empty() || ext[0] != '.') return "";
  std::string out = ".";
  // Stops at 17 characters, the dot plus 16, or at the first other character: ".php~" becomes
  // ".php", which is why checkType tests the blacklist again on the result.
  for (size_t i = 1; i < ext.size() && out.size() < 17; ++i) {
    if (!ascii_alnum(ext[i])) break;
    out.push_back(ext[i]);
  }
  return out.size() > 1 ? out : "";
}

std::string storedUploadName(std::string_view purpose, std::string_view hex, std::string_view base,
                             std::string_view ext) {
  std::string s = std::string(purpose) + "_" + std::string(hex);
  // The base may be empty after sanitizing; the name is then "msg_<hex>.png" instead of
  // "msg_<hex>_photo.png".
  if (!base.empty()) s += "_" + std::string(base);
  return s + std::string(ext);
}

}  // namespace qirova::uploads
