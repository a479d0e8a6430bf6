#pragma once
// The audit-log reads of the administration view.
#include <boost/json/array.hpp>
#include <string>

#include "admin/service.h"

namespace qirova::admin {

inline constexpr int kAuditPage = 200;

struct AuditFilter {
  std::string action;        // exact match when non-empty
  bool hide_system = false;  // leaves out actor "system" only
};
// The newest kAuditPage rows by created_at (then id) that pass the filter.
Outcome<boost::json::array> ListAuditLog(db::Db& db, const Actor& actor, const AuditFilter& f);
// The distinct action names, ascending.
Outcome<boost::json::array> ListAuditActions(db::Db& db, const Actor& actor);

}  // namespace qirova::admin
