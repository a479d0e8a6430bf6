// A client's gateway message from arbitrary bytes: the envelope reader, then the
// payload it hands on read back as JSON, and an accepted envelope built again from
// its parts, which must read back to the same op. (The payload's numbers go through a
// double, so a rebuilt payload is not compared with the first one.)
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ws/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qirova::ws;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto env = ParseEnvelope(in);
  if (!env) return 0;
  boost::json::error_code ec;
  (void)boost::json::parse(env->d, ec);
  if (ec) std::abort();  // the reader hands on only valid JSON
  auto again = NewEnvelopeRaw(env->op, env->d);
  if (!again) return 0;
  auto back = ParseEnvelope(**again);
  if (!back || back->op != env->op) std::abort();
  return 0;
}
