#pragma once
// The integrity record over the installation's anchors (instance_id and
// first_boot_at): an HMAC keyed by the token-signing secret, stored at the first
// start and checked at every start. While the anchors do not match it, the
// installation's identity is withheld from integrity-gated actions.
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace qirova::db {

inline constexpr std::string_view kIntegrityHealthy = "healthy";
inline constexpr std::string_view kIntegrityTampered = "tampered";

// HMAC-SHA256 (lower-case hex) of "v1\ninstance_id=<v>\nfirst_boot_at=<v>".
// Fails when an anchor is missing or cannot be read.
Result<std::string> compute_integrity_checksum(Querier& q, std::string_view secret);
// The normal start check: creates the record when absent, else verifies it.
void verify_or_init_integrity(Querier& q, std::string_view secret);
// The check on a start that rotated the secret: re-keys a record that verifies
// under the old secret; refuses (tampered) when it does not.
void verified_rekey_integrity(Querier& q, std::string_view old_secret, std::string_view new_secret);
// Sets the in-memory status and writes db_integrity_status.
void set_integrity_status(Querier& q, std::string_view status);
// The instance id while the status is healthy; nothing otherwise.
std::optional<std::string> integrity_checked_instance_id();

// Clears the in-memory state (tests run several starts in one process).
void reset_integrity_state();

}  // namespace qirova::db
