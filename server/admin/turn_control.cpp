/*
 * Connects the stored turn_* settings with the running relay. Start-up, the switch and reloads all
 * load the rows into a TURNSettings and then start, restart or stop the relay with it. ToggleTURN,
 * TURNReloader::ReloadTURN and ShutDown hold TURNMu from their first read to their last relay
 * call, so a saved switch and the relay's state change together. The process-wide reloader sits in
 * a slot with its own mutex, which is released before TURNMu is taken. When the environment
 * override is set, switching, start-up and reloads leave the relay alone.
 */
#include "admin/turn_control.h"

#include <boost/json.hpp>

#include <charconv>

#include "common/log.h"
#include "db/schema_accounts.h"
#include "turn/addresses.h"
#include "turn/credentials.h"

namespace qirova::admin {
namespace json = boost::json;

namespace {

// Both the row's key and the name given to seal and open, so sealing and opening have to go on
// using the same constant.
constexpr std::string_view kSecretKey = "turn_shared_secret";

// Accepts only a whole decimal number from 1 to 65535 and falls back to 3478 otherwise. "5000"
// gives 5000; "70000" fits in unsigned but fails the range check, "3478x" leaves a character
// unread, and "0" and "" fall back too. Parsing into the wider type keeps 70000 from wrapping
// before it is checked.
uint16_t parsePort(std::string_view v) {
  unsigned p = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), p);
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || p < 1 || p > 65535) return 3478;
  return uint16_t(p);
}

json::object statusBody(const turn::TURNStatus& s) {
  return json::object{{"running", s.running}, {"retrying", s.retrying}, {"retry_reason", s.retry_reason},
                      {"last_error", s.last_error}};
}

std::shared_ptr<TURNReloader>& reloaderSlot() {
  static std::shared_ptr<TURNReloader> r;
  return r;
}
// Guards only the pointer in reloaderSlot, and is held just long enough to copy or replace it.
std::mutex g_reloader_mu;

void logTURN(const Actor& a, std::string_view msg, const Error& e) {
  log::error(msg, {{"req_id", json::value(a.request_id)}, {"error", json::value(e.message)}});
}

// Starts or stops the relay for the stored switch just saved; a failed start puts `prev` back.
Outcome<void> applySwitch(const TURNControl& c, const Actor& a, const TURNSettings& s, bool on, bool prev) {
  // A relay that is already running is left as it is, so switching on again does not apply changed
  // settings; ReloadTURN does that through Restart.
  if (on && !c.relay->IsRunning()) {
    if (auto st = c.relay->StartWithRetry(s.port, s.public_ip, s.hostname, s.secret); !st) {
      // The caller has already saved "on", so the old value goes back. If that fails too it is
      // only logged, and the caller still gets the start error.
      if (auto r = saveTURNEnabled(*c.db, prev); !r)
        log::error("[turn] toggle: cannot restore turn_enabled after a failed start",
                   {{"error", json::string(r.error().message)}});
      return std::unexpected(refuse(500, "START_FAILED", st.error().message));
    }
  } else if (!on) {
    if (auto st = c.relay->Stop(); !st) {
      logTURN(a, "[turn] toggle: error closing TURN listeners", st.error());
      return std::unexpected(refuse(500, "STOP_FAILED", st.error().message));
    }
  }
  return {};
}

}  // namespace

json::object ReadTURNStatus(const TURNControl& c, const Actor& actor) {
  // Without a relay the answer is built from a default TURNStatus, so the members are the same
  // either way.
  json::object out = statusBody(c.relay ? c.relay->CurrentStatus() : turn::TURNStatus{});
  auto on = readTURNEnabled(*c.db);
  if (!on) {
    logTURN(actor, "[turn] status: cannot read turn_enabled", on.error());
    // Null keeps an unreadable switch apart from one that is off.
    out["enabled"] = nullptr;
  } else {
    out["enabled"] = *on;
  }
  out["env_override"] = c.env_override;
  return out;
}

Outcome<json::object> ToggleTURN(const TURNControl& c, const Actor& actor, std::optional<bool> on) {
  if (c.env_override)
    return std::unexpected(refuse(409, "TURN_ENV_OVERRIDE",
                                  "TURN is configured through the TURN_URL environment variable, so the built-in "
                                  "TURN server stays off"));
  if (!on) return std::unexpected(refuse(400, "INVALID_PAYLOAD", "Invalid request body"));
  // Held until the return, so no reload or shutdown can come between saving the switch and
  // applying it to the relay.
  std::lock_guard lock(TURNMu());
  TURNSettings s = loadTURNSettings(*c.db, c.box);
  // Only switching on needs an address; switching off has to work with an empty configuration.
  if (*on && s.public_ip.empty() && s.hostname.empty())
    return std::unexpected(
        refuse(400, "MISSING_CONFIG", "Public IP or DDNS hostname must be configured before enabling TURN"));
  // Read before the save because the old value is needed twice: to undo a failed start and to
  // decide whether there is a change to audit.
  auto prev = readTURNEnabled(*c.db);
  if (!prev) {
    logTURN(actor, "[turn] toggle: cannot read turn_enabled", prev.error());
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Could not read the TURN setting; TURN was left unchanged"));
  }
  if (auto st = saveTURNEnabled(*c.db, *on); !st) {
    logTURN(actor, "[turn] toggle: cannot save turn_enabled", st.error());
    return std::unexpected(refuse(500, "SAVE_FAILED", "Could not save the TURN setting; TURN was left unchanged"));
  }
  if (auto applied = applySwitch(c, actor, s, *on, *prev); !applied) return std::unexpected(applied.error());
  // Asking for the state already stored writes no audit row, even if the call started a relay that
  // was not running.
  if (*prev != *on)
    audit(*c.db, actor, "toggle_turn", "server", "", std::string("enabled: ") + (*on ? "true" : "false"));
  json::object out = statusBody(c.relay->CurrentStatus());
  out["enabled"] = *on;
  return out;
}

std::mutex& TURNMu() {
  static std::mutex mu;
  return mu;
}

// Fields without a row keep the defaults of TURNSettings: port 3478 and empty strings.
TURNSettings loadTURNSettings(db::Db& db, config::SecretBox* box) {
  TURNSettings s;
  (void)db.query(
      "SELECT \"key\", value FROM server_settings WHERE \"key\" IN ('turn_port', 'turn_public_ip', 'turn_hostname', "
      "'turn_shared_secret')",
      [&](const db::Row& r) {
        // The last branch takes whatever key is left, which is the secret only because the IN list
        // names exactly these four. A key added to the query needs its own branch above it.
        std::string key = r.text(0), value = r.text(1);
        if (key == "turn_port") s.port = parsePort(value);
        else if (key == "turn_public_ip") s.public_ip = value;
        else if (key == "turn_hostname") s.hostname = value;
        else s.secret = value;
      });
  // A value that is not sealed is used as stored. A sealed one that cannot be opened becomes
  // empty, so the sealed text itself is not handed to the relay as the secret.
  if (config::SecretBox::is_sealed(s.secret)) {
    auto opened = box ? box->open(kSecretKey, s.secret) : Result<std::string>(fail("no secret box"));
    if (!opened) log::error("[turn] cannot open the stored TURN shared secret");
    s.secret = opened ? *opened : std::string();
  }
  return s;
}

// Only the exact text "true" is on; "1" or "TRUE" reads as off.
Result<bool> readTURNEnabled(db::Db& db) {
  auto v = db::get_server_setting(db, "turn_enabled");
  if (!v) return std::unexpected(v.error());
  return v->has_value() && **v == "true";
}

Status saveTURNEnabled(db::Db& db, bool on) { return db::put_server_setting(db, "turn_enabled", on ? "true" : "false"); }

void EnsureTURNSharedSecret(db::Db& db, config::SecretBox* box) {
  auto row = db::get_server_setting(db, kSecretKey);
  if (row && row->has_value()) return;  // an existing row is never replaced, even when empty
  auto secret = turn::GenerateSharedSecret();
  if (!secret) return log::error("[turn] failed to generate shared secret");
  // Kept sealed at rest like the other secrets of the settings table.
  auto stored = box ? box->seal(kSecretKey, *secret) : Result<std::string>(*secret);
  // When sealing fails nothing is written, so there is still no row and the next call tries again.
  if (!stored) return log::error("[turn] failed to generate shared secret");
  if (auto st = db::put_server_setting(db, kSecretKey, *stored); !st)
    return log::error("[turn] failed to generate shared secret", {{"error", json::string(st.error().message)}});
  log::info("[turn] generated TURN shared secret");
}

void StartConfiguredTURN(db::Db& db, config::SecretBox* box, turn::TURNServer& relay, bool env_override) {
  if (env_override) return log::info("[turn] TURN_URL env var set \u2014 built-in TURN disabled");
  auto on = readTURNEnabled(db);
  if (!on || !*on) return;
  TURNSettings s = loadTURNSettings(db, box);
  if (s.public_ip.empty() && s.hostname.empty())
    return log::info("[turn] TURN enabled but no public IP or hostname configured");
  // A failed start is only logged: start-up goes on and the stored switch stays on.
  if (auto st = relay.StartWithRetry(s.port, s.public_ip, s.hostname, s.secret); !st)
    log::error("[turn] failed to start built-in TURN", {{"error", json::string(st.error().message)}});
}

Status TURNReloader::ReloadTURN() {
  if (env_override_ || !relay_) return {};
  std::lock_guard lock(TURNMu());
  // Has to be read under the lock. A reload that waited while ShutDown ran would otherwise start
  // the relay again.
  if (shut_down_) return {};
  TURNSettings s = loadTURNSettings(db_, box_);
  auto on = readTURNEnabled(db_);
  // A switch that cannot be read counts as off here and stops the relay.
  if (!on || !*on) return relay_->Stop();
  if (!s.public_ip.empty() || !s.hostname.empty()) return relay_->Restart(s.port, s.public_ip, s.hostname, s.secret);
  log::info("[turn] no public IP or hostname configured; stopping built-in TURN");
  return relay_->Stop();
}

void TURNReloader::ShutDown() {
  std::lock_guard lock(TURNMu());
  // Set even when there is no relay, and before the stop, so a failing Stop still blocks later
  // reloads.
  shut_down_ = true;
  if (!relay_) return;
  if (auto st = relay_->Stop(); !st)
    log::error("[turn] error stopping TURN server", {{"error", json::string(st.error().message)}});
}

void SetTURNReloader(std::shared_ptr<TURNReloader> r) {
  std::lock_guard lock(g_reloader_mu);
  reloaderSlot() = std::move(r);
}

Status ReloadTURN() {
  std::shared_ptr<TURNReloader> r;
  {
    std::lock_guard lock(g_reloader_mu);
    // The copied shared_ptr keeps the reloader alive through the reload even if SetTURNReloader
    // replaces it meanwhile, and lets the slow part run without g_reloader_mu.
    r = reloaderSlot();
  }
  return r ? r->ReloadTURN() : Status{};
}

void RegisterConfiguredSelfAddrs(db::Db& db, config::SecretBox* box) {
  // The callback holds the database by reference and the box as a plain pointer, so both must live
  // as long as it can be called. It loads the settings on each call, so it returns the values
  // stored at that moment.
  turn::RegisterConfiguredSelfAddrs([&db, box] {
    TURNSettings s = loadTURNSettings(db, box);
    return std::pair{s.public_ip, s.hostname};
  });
}

}  // namespace qirova::admin
