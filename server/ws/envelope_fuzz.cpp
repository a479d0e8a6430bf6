// A client's gateway message from arbitrary bytes: the envelope reader, then the
// payload it hands on read back as JSON, and an accepted envelope built again from
// its parts, which must read back to the same op. (The payload's numbers go through a
// double, so a rebuilt payload is not compared with the first one.) The frame reader the
// gateway itself uses (the payload's raw text cut out by its own scanner) must agree with
// the envelope reader: the same frames read, the same op, and the same payload value.
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ws/envelope.h"
#include "ws/frame_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qirova::ws;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto env = ParseEnvelope(in);
  FrameRead fr = ReadFrame(in);
  if ((fr.kind == FrameRead::Ok) != bool(env)) std::abort();
  if (!env) return 0;
  if (fr.env.op != env->op) std::abort();
  // The payload may nest as deep as the frame allows, past the parser's default.
  boost::json::parse_options deep;
  deep.max_depth = kMaxFrameDepth;
  boost::json::error_code ec, ec_raw;
  auto payload = boost::json::parse(env->d, ec, {}, deep);
  if (ec) std::abort();  // the reader hands on only valid JSON
  auto raw = boost::json::parse(fr.env.d, ec_raw, {}, deep);
  if (ec_raw || raw != payload) std::abort();
  auto again = NewEnvelopeRaw(env->op, env->d);
  if (!again) return 0;
  auto back = ParseEnvelope(**again);
  if (!back || back->op != env->op) std::abort();
  return 0;
}
