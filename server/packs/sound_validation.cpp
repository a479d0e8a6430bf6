/*
 * Decides whether an uploaded sound may join a pack and fills in its record. buildValidatedSound
 * checks the pack's count first, then the claimed duration, then the real length, which for WAV
 * files is read from the chunk headers by measureWAV. A measure of 0 means "unknown" and leaves
 * the claim in place. Nothing is inserted here: the caller stores the record, in the same
 * transaction that supplied the count.
 */
#include "packs/sound_validation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "common/crypto.h"
#include "common/encoding.h"
#include "db/schema_accounts.h"
#include "packs/kind.h"
#include "packs/shared.h"

namespace qirova::packs {
namespace {

// Builds the number by shifts, so the host's byte order does not matter. Each byte is widened to
// uint32_t first, because shifting a promoted int left by 24 could reach the sign bit.
uint32_t le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Exactly n bytes at off, or false.
bool readAt(int fd, unsigned char* buf, size_t n, uint64_t off) {
  size_t got = 0;
  while (got < n) {
    // One pread may return fewer bytes than asked, so the loop goes on from what it has; 0 means
    // the file ended early.
    ssize_t r = ::pread(fd, buf + got, n - got, off_t(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

int64_t measureWAV(int fd) {
  unsigned char head[12];
  if (!readAt(fd, head, 12, 0)) return 0;
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return 0;
  uint64_t off = 12;
  uint32_t byte_rate = 0;
  uint64_t data_size = 0;
  for (int chunk = 0; chunk < 1024; ++chunk) {
    unsigned char h[8];
    if (!readAt(fd, h, 8, off)) break;  // end of file: no data chunk
    const uint64_t size = le32(h + 4);
    const uint64_t body = off + 8;
    if (std::memcmp(h, "fmt ", 4) == 0) {
      // The byte rate sits at bytes 8 to 11 of the body, so 12 bytes are the least that can hold
      // it.
      if (size < 12) return 0;
      unsigned char fmt[12];
      if (!readAt(fd, fmt, 12, body)) return 0;
      byte_rate = le32(fmt + 8);
    } else if (std::memcmp(h, "data", 4) == 0) {
      data_size = size;
      break;
    }
    // A size of 27 moves on by 28 bytes of body. The 64-bit offset keeps a declared size near 4
    // GiB from wrapping.
    off = body + size + (size & 1);  // odd bodies carry one pad byte
  }
  // Also reached when data comes before fmt, since the walk stops at data; it prevents a division
  // by zero.
  if (byte_rate == 0) return 0;
  // 47,200 bytes at 8,000 per second give 5,900 ms; whole-second division would give 5,000.
  return int64_t(double(data_size) * 1000.0 / double(byte_rate));
}

}  // namespace

void answer(http::Ctx& ctx, const Refusal& r) { ctx.error(r.status, r.code, r.message, r.details); }

Result<int64_t> validateWAVDuration(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string("open: ") + std::strerror(errno));
  int64_t ms = measureWAV(fd);
  ::close(fd);
  return ms;
}

bool countsAsWAV(std::string_view mime_type, std::string_view url) {
  return str::iequals(mime_type, "audio/wav") || str::iequals(mime_type, "audio/x-wav") || str::lower(url).ends_with(".wav");
}

std::expected<db::Sound, Refusal> buildValidatedSound(db::Querier& q, const std::string& upload_dir, const http::Ctx* ctx,
                                                      const SoundDraft& draft) {
  const PackKind& k = SoundKind();
  const int64_t max_items = db::get_int_setting(q, k.max_items_key, k.max_items_default);
  auto count = q.scalar_int("SELECT COUNT(*) FROM sounds WHERE pack_id = ?", draft.pack_id);
  if (!count) return std::unexpected(Refusal{500, "INTERNAL_ERROR", "Failed to count sounds", {}});
  // The new sound would be one more, so with a maximum of 5 a pack holding 4 passes and one
  // holding 5 is refused.
  if ((*count ? **count : 0) >= max_items)
    return std::unexpected(
        Refusal{400, "BAD_REQUEST", "Pack has reached max " + std::to_string(max_items) + " sounds", {}});
  if (draft.duration_ms < 0)
    return std::unexpected(Refusal{400, "BAD_REQUEST", "duration_ms must not be negative", {}});

  const std::string& url = draft.file.url;
  const int64_t size = fileSizeBytes(upload_dir, url);
  int64_t duration = draft.duration_ms;
  if (countsAsWAV(draft.mime_type, url)) {
    std::string path = uploadsPathFromURL(upload_dir, url);
    if (!path.empty()) {
      auto measured = validateWAVDuration(path);
      if (measured && *measured > 0) {
        int64_t diff = duration - *measured;
        // With 1,000 ms measured, claims from 900 to 1,100 stay. Zero is tested apart, or a 60 ms
        // sound with no claim would keep 0.
        if (duration == 0 || diff > 100 || diff < -100) duration = *measured;
      }
    }
  }
  const int64_t max_ms = db::get_int_setting(q, "max_sound_duration_ms", 5000);
  // Applies to unmeasured claims too; a sound of exactly the maximum passes.
  if (duration > max_ms) {
    utils::remove_dropped_uploads(q, upload_dir, ctx, {draft.file});
    return std::unexpected(Refusal{400, "DURATION_TOO_LONG",
                                   "Sound exceeds max duration (" + std::to_string(max_ms) + "ms)",
                                   {{"duration_ms", duration}, {"max_ms", max_ms}}});
  }
  db::Sound s;
  s.id = crypto::uuid_v4();
  s.pack_id = draft.pack_id;
  s.name = std::string(str::trim(draft.name));
  s.file_url = url;
  s.duration_ms = duration;
  s.mime_type = draft.mime_type;
  s.size_bytes = size;
  s.position = draft.position;
  s.is_active = 1;
  return s;
}

}  // namespace qirova::packs
