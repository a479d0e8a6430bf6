// The multipart reader over arbitrary bytes, fed in odd-sized pieces so every
// buffer edge is crossed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "http/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t blen = 1 + data[0] % 40;
  size_t step = 1 + data[1];
  data += 2;
  size -= 2;
  if (size < blen) return 0;
  std::string boundary(reinterpret_cast<const char*>(data), blen);
  std::string body(reinterpret_cast<const char*>(data + blen), size - blen);
  size_t pos = 0;
  qirova::http::MultipartReader r(
      [&](char* buf, size_t n) -> qirova::Result<size_t> {
        size_t k = std::min({n, step, body.size() - pos});
        std::memcpy(buf, body.data() + pos, k);
        pos += k;
        return k;
      },
      boundary, {.max_parts = 20, .max_header_bytes = 1024, .buffer = 4096});
  char out[97];
  for (int parts = 0; parts < 50; ++parts) {
    auto p = r.next_part();
    if (!p || !*p) break;
    // Parts taken by copy and by view in turn.
    for (;;) {
      if (parts % 2) {
        auto v = r.read_view();
        if (!v || v->empty()) break;
        continue;
      }
      auto n = r.read(out, sizeof out);
      if (!n || *n == 0) break;
    }
  }
  return 0;
}
