// Fuzz entry: the WAV header walk over arbitrary file contents.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "packs/sound_validation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    char tmpl[] = "/tmp/qirova-wav-fuzz-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    return std::string(tmpl);
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto ms = qirova::packs::validateWAVDuration(path);
  if (ms && *ms < 0) std::abort();  // lengths are never negative
  return 0;
}
