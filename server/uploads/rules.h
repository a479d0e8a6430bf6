#pragma once
// The pure rules of the upload intake: purposes, size limits from the settings,
// the extension blacklist, the content sniffer, safe stored names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace qirova::uploads {

// A server setting that parses as a decimal integer above 0; else `def`.
int64_t getIntSetting(db::Querier& q, std::string_view key, int64_t def);

// The stored purpose of a `context` value: one of the 17 names, else "msg".
std::string resolveUploadPrefix(std::string_view context);
bool isStickerLikePurpose(std::string_view purpose);  // images get no derivatives
bool isSoundBoardContext(std::string_view context);   // "sfx", "personal_sfx"

// Size limits in bytes (0: none) from the server settings.
int64_t getDMMaxUploadSize(db::Querier& q);
int64_t getStickerContextMaxSize(db::Querier& q, std::string_view context);
int64_t getSoundContextMaxSize(db::Querier& q, std::string_view context);
int64_t getThemeContextMaxSize(db::Querier& q, std::string_view context);
// The limit for a `context`: the server limit, then the DM, sound, sticker and theme rules.
int64_t uploadLimitFor(db::Querier& q, std::string_view context);

// `file_blacklist` as lower-cased extensions with their leading ".".
std::vector<std::string> getFileBlacklist(db::Querier& q);
bool isBlacklisted(const std::vector<std::string>& list, std::string_view ext);

// The content type of a file's first bytes: PNG, JPEG, GIF, WebP, MP3 with ID3,
// else "application/octet-stream".
std::string sniffUploadType(std::string_view head);
std::string imageExtByMime(std::string_view mime);  // "" when not an image type
std::string audioExtByMime(std::string_view mime);  // "" when not an audio type
bool isImageMime(std::string_view mime);
bool isAudioMime(std::string_view mime);
bool isSoundBoardExt(std::string_view ext);

// The extension of a client file name (from the last "." after the last "/" or "\"),
// as sent; "" when none.
std::string clientExtension(std::string_view name);
std::string sanitizeBaseName(std::string_view name);
std::string sanitizeExt(std::string_view ext);

// `<purpose>_<hex>[_<base>]<ext>` with the given random hex.
std::string storedUploadName(std::string_view purpose, std::string_view hex, std::string_view base,
                             std::string_view ext);

}  // namespace qirova::uploads
