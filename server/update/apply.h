#pragma once
// Applying a verified staged release, the restart action, and the records that
// tell the next start how an update went.
#include <functional>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "common/result.h"
#include "db/sqlite.h"
#include "update/download.h"

namespace qirova::update {

struct ActionRequest {
  std::string user_id, client_ip;
  std::string version;  // apply only
  bool skip_verify = false;
};

// Both answer from a checked request; on success they have scheduled the delayed
// self-termination. `audit` writes the one row; `warn` logs a record tagged with the request.
using AuditFn = std::function<void(std::string_view action, const std::string& details)>;
using WarnFn = std::function<void(const std::string& msg, const std::string& error)>;
Answer apply_update(const ActionRequest& req, const AuditFn& audit, const WarnFn& warn);
Answer restart_server(const ActionRequest& req, const AuditFn& audit, const WarnFn& warn);

// ^[A-Za-z]?[0-9]+(\.[0-9]+){1,3}(-[A-Za-z0-9.]+)?$
bool is_release_version(std::string_view v);

// {"version"} while an applied update waits for a manual restart by this process.
std::optional<boost::json::object> restart_pending_body();

// Start-up: removes a half-written download of the last run.
void cleanup_orphan_tmp();
// Start-up, 10 s after the hooks are set: turns the records into notifications.
void broadcast_update_result(db::Db& db, const std::string& data_dir);

// The notification service as this area reaches it: stores one notification for a
// user and pushes it. Unset: results are logged but no notification is made.
using NotifyFn = std::function<Status(const std::string& user_id, const std::string& type, const std::string& title,
                                      const std::string& body, const boost::json::object& metadata)>;
void set_result_notifier(NotifyFn fn);

// Delays of the apply and restart hand-over, shortened by tests.
struct ApplyTimings {
  std::chrono::milliseconds script_apply{1500}, systemd_apply{500}, restart{1000}, runner{500},
      result_report{10000};
};
ApplyTimings& apply_timings();

}  // namespace qirova::update
