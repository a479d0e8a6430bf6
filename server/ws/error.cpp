#include "ws/error.h"

#include <boost/json.hpp>

#include "common/log.h"
#include "db/relations.h"
#include "db/writing_as.h"

namespace qirova::ws {
namespace json = boost::json;

bool SendError(Session& s, std::string_view code, std::string_view message, const json::object& details) {
  // A write the database refused because the account was banned or removed while this
  // op ran (db/writing_as.h): answered as the account now stands, not as a failure.
  if (code == "INTERNAL_ERROR")
    if (const auto refused = db::current_writer_refusal(); !refused.empty()) {
      if (refused == db::kWriterBannedCode) return SendError(s, "BANNED", "Your account has been banned");
      return SendError(s, "UNAUTHORIZED", "Invalid or expired token");
    }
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
