// The request fields a file answer reads from outside bytes: the Range header against a
// file size (the first six bytes, the rest is the header), and the HTTP dates of
// If-Modified-Since and If-Range (the whole input). Whatever the input, every range kept
// lies inside the file, there are at most 16 of them, and they add up to no more than it;
// a date read back from its own HTTP form is the same second.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "http/file_serve.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qirova::http;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size >= 6) {
    uint64_t file_size = 0;
    for (size_t i = 0; i < 6; ++i) file_size = file_size << 8 | data[i];
    std::vector<ByteRange> out;
    RangeVerdict v = parse_ranges(in.substr(6), file_size, out);
    if (v != RangeVerdict::Ranges && !out.empty()) std::abort();
    if (v == RangeVerdict::Ranges) {
      if (out.empty() || out.size() > 16) std::abort();
      uint64_t total = 0;
      for (const auto& r : out) {
        if (r.length == 0 || r.start >= file_size || r.length > file_size - r.start) std::abort();
        total += r.length;
      }
      if (total > file_size) std::abort();
    }
  }
  if (auto t = parse_http_date(in); t && *t >= 0 && *t < 253402300800) {  // years 1970 to 9999
    auto back = parse_http_date(http_date(*t));
    if (!back || *back != *t) std::abort();
  }
  (void)has_dot_dot_segment(in);
  return 0;
}
