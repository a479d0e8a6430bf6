// Probe headers from arbitrary bytes ("name: value" lines): the parser and the MAC
// check must never read out of bounds; descriptions go through the card rule.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hub/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  qirova::http::Headers h;
  size_t at = 0;
  while (at < in.size()) {
    size_t end = in.find('\n', at);
    std::string_view line = in.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      h.add(line.substr(0, colon), value);
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (auto r = qirova::hub::ParseRequest(h)) {
    (void)qirova::hub::VerifyReqMAC(std::string(32, 'k'), *r);
    (void)qirova::hub::RespMAC(std::string(32, 'k'), *r, in);
  }
  (void)qirova::hub::ValidDescription(in);
  return 0;
}
