#pragma once
// The built-in relay's control: its stored settings, the on/off switch with its audit
// row, the status record, the start-up steps and the reload after settings change.
// The relay itself (server/turn) keeps no database; this is where its rows are read.
#include <boost/json/object.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "admin/service.h"
#include "common/result.h"
#include "config/seal.h"
#include "db/sqlite.h"
#include "turn/server.h"

namespace qirova::admin {

struct TURNSettings {
  uint16_t port = 3478;
  std::string public_ip;
  std::string hostname;
  std::string secret;  // opened when stored sealed
};

// One read of the four rows; a failed read reads as missing rows.
TURNSettings loadTURNSettings(db::Db& db, config::SecretBox* box);
// A missing row is off; another database error is returned.
Result<bool> readTURNEnabled(db::Db& db);
Status saveTURNEnabled(db::Db& db, bool on);

// Serialises the switch, every reload and the stop at shutdown; taken before the relay's lock.
std::mutex& TURNMu();

struct TURNControl {
  db::Db* db = nullptr;
  config::SecretBox* box = nullptr;
  turn::TURNServer* relay = nullptr;
  bool env_override = false;  // TURN_URL is set
};
// The relay's record with the stored switch ("enabled", null when unreadable) and `env_override`.
boost::json::object ReadTURNStatus(const TURNControl& c, const Actor& actor);
// The switch: `on` nullopt is a body the transport could not read. Starts or stops the
// relay (a failed start restores the stored switch), audits a change, answers the
// relay's record with "enabled". Refusals carry no details.
Outcome<boost::json::object> ToggleTURN(const TURNControl& c, const Actor& actor, std::optional<bool> on);

// Start-up's step: makes the shared secret when there is no row (stored sealed).
void EnsureTURNSharedSecret(db::Db& db, config::SecretBox* box);
// Start-up's step: starts the relay when the switch is on (unless TURN_URL is set).
void StartConfiguredTURN(db::Db& db, config::SecretBox* box, turn::TURNServer& relay, bool env_override);

// Applies changed turn_* settings: stop, or restart with the stored values.
class TURNReloader {
 public:
  TURNReloader(db::Db& db, config::SecretBox* box, turn::TURNServer* relay, bool env_override)
      : db_(db), box_(box), relay_(relay), env_override_(env_override) {}
  Status ReloadTURN();
  // Shutdown: stops the relay under TURNMu; later reloads do nothing.
  void ShutDown();

 private:
  db::Db& db_;
  config::SecretBox* box_;
  turn::TURNServer* relay_;
  bool env_override_;
  bool shut_down_ = false;  // under TURNMu
};

// The process's reloader (set by start-up; unset: the calls below do nothing).
void SetTURNReloader(std::shared_ptr<TURNReloader> r);
// For the settings update after a turn_* key was saved; the error is for logging only.
Status ReloadTURN();
// For start-up and the settings update after turn_public_ip / turn_hostname changed.
void RegisterConfiguredSelfAddrs(db::Db& db, config::SecretBox* box);

}  // namespace qirova::admin
