/*
 * Reads a body while asking for up to one byte past the cap, which tells a body that exactly fits
 * from a longer one.
 */
#include "http/body_cap.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace qirova::http {

ReadFn capped_body(Ctx& ctx, uint64_t cap, uint64_t& consumed) {
  BodyStream* stream = ctx.req.body_stream.get();
  return [&ctx, stream, cap, &consumed](char* buf, size_t n) -> Result<size_t> {
    if (consumed > cap) return fail(std::string(kBodyTooLarge), "request body too large");
    // With cap 10 and consumed 8, at most 3 bytes are requested: 2 fit, a third makes consumed 11
    // and fails.
    size_t ask = static_cast<size_t>(std::min<uint64_t>(n, cap + 1 - consumed));
    size_t got = 0;
    if (stream) {
      auto r = stream->read(buf, ask);
      if (!r) return fail(r.error());
      got = *r;
    } else {
      // A body that arrived whole (no streamed body: an empty request).
      const std::string& b = ctx.req.body;
      // The inner min keeps the unsigned subtraction from wrapping; at the end got is 0.
      got = static_cast<size_t>(std::min<uint64_t>(ask, b.size() - std::min<uint64_t>(consumed, b.size())));
      std::memcpy(buf, b.data() + consumed, got);
    }
    consumed += got;
    if (consumed > cap) return fail(std::string(kBodyTooLarge), "request body too large");
    return got;
  };
}

}  // namespace qirova::http
