// ClientHello extension bodies from arbitrary bytes: the first two bytes say how much
// of the rest is the server_name body; the remainder is the ALPN body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/tls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() < 2) return 0;
  size_t split = (size_t(static_cast<unsigned char>(in[0])) << 8 | static_cast<unsigned char>(in[1]));
  in.remove_prefix(2);
  if (split > in.size()) split = in.size();
  qirova::net::ClientHello h;
  (void)qirova::net::parse_hello_extensions(in.substr(0, split), in.substr(split), h);
  return 0;
}
