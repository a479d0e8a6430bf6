#pragma once
// The directory icon: a 256 x 256 PNG made from the server icon, named by its digest
// under <upload dir>/hub/, its path and the reason when none can be made kept in the
// credential row. Rebuilds run under one process-wide icon lock and read the row and
// the setting afresh each time.
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/sqlite.h"
#include "media/image_codec.h"

namespace qirova::hub {

// Error codes of building an icon (Error::code).
inline constexpr std::string_view kErrIconUnsupported = "hub_icon_unsupported";
inline constexpr std::string_view kErrIconDecode = "hub_icon_decode";
inline constexpr std::string_view kErrIconTooLarge = "hub_icon_too_large";

inline constexpr int64_t kIconMaxFileBytes = 33554432;  // 32 MiB
inline constexpr int64_t kIconMaxPixels = 16777216;
inline constexpr size_t kIconMaxPNGBytes = 524288;      // 512 KiB
inline constexpr int kIconEdge = 256;

// Rebuilds and logs a failure ("qirohub: refresh icon"); never fails its caller.
void OnServerIconWritten(const std::string& upload_dir);
// The rebuild on a database (the settings route and the administrator routes use the bound one).
Status RefreshIcon(db::Db& db, const std::string& upload_dir);

// The source image of a server_icon value: a bare name directly under "/uploads/", or "".
std::string serverIconFile(const std::string& upload_dir, std::string_view value);
// The public path of the written icon ("/uploads/hub/<32 hex>.png").
Result<std::string> writeIcon(const std::string& upload_dir, const std::string& source);
// The icon's PNG bytes.
Result<std::string> buildIcon(const std::string& source);

// 1 when nothing is found in the first bytes of a JPEG.
int jpegOrientation(std::string_view head);
// 0 when no valid orientation is in an APP1 payload.
int exifOrientation(std::string_view payload);
media::Image applyOrientation(const media::Image& img, int orientation);
media::Image squareIcon(const media::Image& img);
// "unsupported_format", "decode_failed", "too_large" or "write_failed".
std::string reasonOf(const Error& e);

}  // namespace qirova::hub
