/*
 * Turns a failed store call into one log line and a 500 refusal that keeps the store's error as
 * its cause, and maps a badge id to its row lock.
 */
#include "badges/ops_common.h"

#include <boost/json.hpp>

#include "common/log.h"
#include "common/row_lock.h"

namespace qirova::badges {
namespace json = boost::json;

Refusal storeFailure(const Actor& a, std::string_view message, const Error& e) {
  log::error("[badges] " + std::string(message), {{"req_id", json::value(a.request_id)}, {"error", json::value(e.message)}});
  Refusal r = admin::refuse(500, "INTERNAL_ERROR", message);
  r.cause = e.message;
  return r;
}

common::RankedMutex& BadgeLock(std::string_view id) { return common::RowLock(common::RowKind::Badge, id); }

}  // namespace qirova::badges
