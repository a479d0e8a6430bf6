#pragma once
// Older image attachments completed after the fact: the displayed size from the
// header (and the JPEG head), and a preview written or adopted when asked, under
// the decode gate with a long wait. Never touches the database.
#include <cstdint>
#include <functional>
#include <string>

#include "media/image_codec.h"

namespace qirova::media {

struct BackfillResult {
  int64_t Width = 0, Height = 0;
  std::string Preview;   // file name of the preview written or adopted
  bool Decoded = false;  // a full decode ran
  bool Retry = false;    // no conclusion for a reason that may pass
};

BackfillResult BackfillImageDerivatives(const std::string& dir, const std::string& name, bool want_preview);

// The derivative file, adopted when it already decodes, else (re)written exclusively.
struct Derived {
  std::string name;
  bool retry = false;
};
Derived adoptOrWriteDerivative(const std::string& dir, const std::string& derivative, const std::string& source,
                               const Image& img);
bool decodesAsImage(const std::string& path);
// Opens the file and reads one byte; 0 (end of file included) or the errno.
int readProbe(const std::string& path);
// A failed operation on an existing file (anything but "does not exist").
bool retryableIOFailure(int err);

// Replaceable for tests: how a file is opened for its first check (0 or an errno).
extern std::function<int(const std::string& path)> g_backfillOpen;
// The wait for a decode slot (300 s).
extern std::chrono::milliseconds g_backfillDecodeWait;

}  // namespace qirova::media
