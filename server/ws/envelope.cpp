#include "ws/envelope.h"

#include <algorithm>
#include <boost/json.hpp>

namespace qirova::ws {
namespace json = boost::json;

Result<Frame> NewEnvelopeRaw(std::string_view op, std::string_view payload_json) {
  std::string out;
  out.reserve(payload_json.size() + op.size() + 24);
  out += "{\"v\":1,\"op\":";
  out += json::serialize(json::string_view(op.data(), op.size()));
  out += ",\"d\":";
  if (payload_json.empty()) out += "null";
  else out += payload_json;
  out += '}';
  return std::make_shared<const std::string>(std::move(out));
}

Result<Frame> NewEnvelope(std::string_view op, const json::value& payload) {
  std::string d;
  try {
    d = json::serialize(payload);
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  return NewEnvelopeRaw(op, d);
}

Result<Envelope> ParseEnvelope(std::string_view message) {
  json::error_code ec;
  json::value v = json::parse(json::string_view(message.data(), message.size()), ec);
  if (ec) return fail(ec.message());
  auto* o = v.if_object();
  if (!o) return fail("json: cannot unmarshal into envelope: not an object");
  Envelope e;
  if (auto* op = o->if_contains("op")) {
    if (op->is_string()) e.op = std::string(op->get_string());
    else if (!op->is_null()) return fail("json: cannot unmarshal op: not a string");
  }
  if (auto* d = o->if_contains("d")) e.d = json::serialize(*d);
  else e.d = "null";
  return e;
}


}  // namespace qirova::ws
