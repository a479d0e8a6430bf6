// Arbitrary bytes as a client's terminal message: the parser and the Base64 decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/encoding.h"
#include "terminal/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto m = qirova::terminal::ParseTerminalMsg(s)) (void)qirova::enc::unbase64(m->data);
  (void)qirova::enc::unbase64(s);
  return 0;
}
