#include "ws/error.h"

#include <boost/json.hpp>

#include "common/log.h"

namespace qirova::ws {
namespace json = boost::json;

bool SendError(Session& s, std::string_view code, std::string_view message, const json::object& details) {
  json::object d{{"code", code}};
  if (!details.empty()) d["details"] = details;
  d["message"] = message;
  auto f = NewEnvelope("ERROR", d);
  if (!f) return false;
  return s.sendRequired(*f);
}

bool SendError(Session& s, std::string_view code, std::string_view message) {
  return SendError(s, code, message, json::object{});
}

}  // namespace qirova::ws
