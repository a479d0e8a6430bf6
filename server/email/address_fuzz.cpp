// Fuzz entry point for the mailbox parser and the header encoders (outside text).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "email/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  auto a = qirova::email::parse_mailbox(s);
  if (a && !qirova::email::valid_address(*a)) __builtin_trap();
  auto h = qirova::email::encode_header_text(s);
  for (char c : h)
    if ((unsigned char)c >= 0x80 || ((unsigned char)c < 0x20 && c != '\r' && c != '\n')) __builtin_trap();
  (void)qirova::email::encode_display_name(s);
  return 0;
}
