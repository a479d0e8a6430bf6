#pragma once
#include "common/json_keys.h"
// The gateway frame: {"v":1,"op":...,"d":...}, compact JSON without a newline.
// A frame is immutable once built; one frame's bytes may sit in many queues.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qirova::ws {

using Frame = std::shared_ptr<const std::string>;

// Encodes the payload, then the envelope around it. Objects keep their member order:
// build map-like payloads with SortKeys (or insert keys in ascending order).
Result<Frame> NewEnvelope(std::string_view op, const boost::json::value& payload);
// The payload is already JSON text (embedded as is; empty text means null).
Result<Frame> NewEnvelopeRaw(std::string_view op, std::string_view payload_json);

// One incoming frame. `d` is the raw JSON text of the payload ("null" when absent);
// `v` is never checked.
struct Envelope {
  std::string op;
  std::string d;
};
// Exactly one JSON object with a string `op`; anything after it but white space fails.
Result<Envelope> ParseEnvelope(std::string_view message);

// The op of a frame NewEnvelope built (its bytes start with it); empty for other text.
std::string_view FrameOp(std::string_view frame);

// Orders an object's members by ascending byte order of their keys (one level).
using qirova::SortKeys;

}  // namespace qirova::ws
