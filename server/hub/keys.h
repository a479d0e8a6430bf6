#pragma once
// Directory keys and the stored credential: the key text shown once, the probe key
// and key id derived from it, rotation with the expected-key test, the one-minute
// cache of the credential and of the server card, and the host switch QIRO_HUB.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/timeutil.h"
#include "config/seal.h"
#include "db/schema_accounts.h"
#include "db/sqlite.h"
#include "hub/protocol.h"

namespace qirova::hub {

// Error codes of the hub functions (Error::code); callers test the code.
inline constexpr std::string_view kErrNotConfigured = "hub_not_configured";
inline constexpr std::string_view kErrInvalidDescription = "hub_invalid_description";
inline constexpr std::string_view kErrKeyChanged = "hub_key_changed";
inline constexpr std::string_view kErrCredentialReplaced = "hub_credential_replaced";
Error ErrNotConfigured();
Error ErrInvalidDescription();
Error ErrKeyChanged();

using Credential = db::HubCredential;

Result<std::string> GenerateSecret();
std::string b32(std::string_view bytes);  // Crockford alphabet, no fill characters
std::string checksum(std::string_view secret);
std::string FormatKey(std::string_view secret);  // 63 characters
std::string DeriveProbeKey(std::string_view secret);
std::string KeyID(std::string_view probe_key);
std::string DisplayKeyID(std::string_view key_id);

// The probe key is stored sealed under the data directory's secret.key, like the other
// stored secrets. Start-up binds the box before anything reads or writes the credential;
// without one (tests) it is stored plain.
void BindSecretBox(config::SecretBox* box);
// Seals in place a probe key stored plain (older data, or a hand edit); logged.
void SealPlainProbeKey(db::Db& db, config::SecretBox& box);

// The configured credential (row 1 with a key id and a probe key that opens), or none.
Result<std::optional<Credential>> LoadCredential(db::Db& db);

struct Rotation {
  std::string key;  // the key text: exists only here and in the administrator's answer
  std::string key_id;
};
Result<Rotation> RotateCredential(db::Db& db, std::string_view expected_key_id);
Result<Rotation> rotateFrom(db::Db& db, std::string_view secret, std::string_view expected_key_id);

// The process-wide cache (entries fresh for 60 s; a future time is stale).
// Shared, read-only copies: a probe takes a reference instead of copying the record.
using CredentialPtr = std::shared_ptr<const Credential>;  // null: not configured
using ServerPtr = std::shared_ptr<const Server>;
Result<CredentialPtr> cachedCredential(db::Db& db, time::TimePoint now);
Result<ServerPtr> cachedServer(time::TimePoint now, const std::function<Result<Server>()>& build);
void InvalidateCache();
uint64_t cacheGen();
// After a server setting was written: only the card's own settings drop it.
void OnSettingWritten(std::string_view key);

// QIRO_HUB "off" (trimmed, any letter case), read on every call.
bool Disabled();

}  // namespace qirova::hub
