#pragma once
// Checks before a new sound is stored: the pack's sound limit and the longest
// allowed duration, measured from the file's headers for WAV files.
#include <boost/json/object.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/schema_media.h"
#include "db/sqlite.h"
#include "http/context.h"
#include "utils/file_cleanup.h"

namespace qirova::packs {

// A refusal a route answers as it stands (REST error body).
struct Refusal {
  int status = 400;
  std::string code;
  std::string message;
  boost::json::object details;
};
void answer(http::Ctx& ctx, const Refusal& r);

// The length in ms that a RIFF/WAVE file's headers declare (data size × 1000 /
// byte rate, truncated once at the end); 0 when it cannot tell. Fails only when
// the file cannot be opened. Reads headers only: memory does not depend on the
// sizes the file declares; at most 1,024 chunks are walked.
Result<int64_t> validateWAVDuration(const std::string& path);

// "audio/wav" or "audio/x-wav" (any case), or a URL ending in ".wav" (any case).
bool countsAsWAV(std::string_view mime_type, std::string_view url);

struct SoundDraft {
  std::string pack_id;
  std::string name;
  std::string mime_type;
  int64_t duration_ms = 0;  // as claimed
  int64_t position = 0;
  utils::DroppedUpload file;  // the file URL, its owner and purposes
};

// The new record (not stored), or the refusal: pack full (file kept), negative
// claimed duration (file kept), too long (file handed to the dropped-upload removal).
// Run inside the transaction that inserts the record, so the count holds.
std::expected<db::Sound, Refusal> buildValidatedSound(db::Querier& q, const std::string& upload_dir, const http::Ctx* ctx,
                                                      const SoundDraft& draft);

}  // namespace qirova::packs
