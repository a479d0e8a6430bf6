// Fuzz entry for the checksum-file look-up and the signature-file decoder (outside bytes).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "update/signature.h"
#include "update/versions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qirova::update::sha256_sums_lookup(in, "server-qirova-linux-amd64-B1.0.0");
  (void)qirova::update::decode_signature_file(in);
  return 0;
}
