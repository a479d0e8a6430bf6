// The authority's answers from arbitrary bytes: every reader must stay in bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "acme/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qirova::acme::parse_directory(in);
  (void)qirova::acme::parse_order(in);
  (void)qirova::acme::parse_authorization(in);
  (void)qirova::acme::parse_problem(in);
  (void)qirova::acme::parse_account_status(in);
  (void)qirova::acme::parse_retry_after(in);
  return 0;
}
