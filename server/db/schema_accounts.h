#pragma once
#include <functional>
// Records of accounts, sessions, consent, settings, roles, grants and administration.
// Field names equal the column names; see record.h for the helpers that use them.
#include <cstdint>
#include <optional>
#include <string>

#include "db/record.h"

namespace qirova::db {

using time::TimePoint;

struct User {
  std::string id;
  std::string username;
  std::string password_hash;  // never sent
  std::string nickname;
  std::string email;
  std::optional<bool> verified;  // no value stores the default (true)
  std::string avatar_url;
  std::string banner_url;
  std::string bio;
  std::string avatar_border_color;
  std::string role;    // "owner", "admin", "member", "bot"
  std::string status;  // presence
  std::optional<TimePoint> banned_at;
  std::string ban_reason;
  std::string theme_mode;
  std::string theme_id;
  TimePoint created_at{};
  std::optional<TimePoint> credentials_changed_at;       // never sent
  std::optional<std::string> signed_eula_version;        // never sent
  std::optional<std::string> signed_privacy_version;     // never sent
  std::optional<TimePoint> signed_eula_at;               // never sent
  std::optional<TimePoint> signed_privacy_at;            // never sent
  static const Table& table();
};

struct RefreshToken {
  std::string id;
  std::string user_id;
  std::string token_hash;  // never sent
  std::string family_id;
  TimePoint expires_at{};
  std::optional<TimePoint> revoked_at;
  TimePoint created_at{};
  static const Table& table();
};

struct EmailVerificationToken {
  std::string id;
  std::string user_id;
  std::string token;  // digest of the link token
  std::string kind;   // "verify", "password_change", "password_reset"
  TimePoint expires_at{};
  TimePoint created_at{};
  std::string pending_password_hash;  // never sent
  static const Table& table();
};

struct InviteCode {
  std::string code;
  std::string created_by;
  int64_t max_uses = 0;
  int64_t uses = 0;
  std::optional<TimePoint> expires_at;
  TimePoint created_at{};
  static const Table& table();
};

struct LegalConsentAudit {
  int64_t id = 0;
  std::string user_id;
  std::string eula_version;
  std::string privacy_version;
  TimePoint signed_at{};
  std::string ip;
  std::string user_agent;
  std::string source;
  std::string server_version;
  std::string notes;
  static const Table& table();
};

struct IPBan {
  std::string ip;
  std::string reason;
  std::string banned_by;
  std::string source;  // "manual", "auto_rate_limit"
  std::optional<TimePoint> expires_at;
  TimePoint created_at{};
  static const Table& table();
};

struct AuditLog {
  int64_t id = 0;
  std::string actor_id;
  std::string action;
  std::string target_type;
  std::string target_id;
  std::string details;
  std::string ip;
  TimePoint created_at{};
  static const Table& table();
};

struct ServerSetting {
  std::string key;
  std::string value;
  TimePoint updated_at{};
  static const Table& table();
};

struct UserGroup {
  std::string id;
  std::string name;
  std::string type;  // "system", "custom"
  std::string color;
  std::string badge_id;
  std::string created_by;
  TimePoint created_at{};
  static const Table& table();
};

struct UserGroupMember {
  std::string group_id;
  std::string user_id;
  TimePoint created_at{};
  static const Table& table();
};

struct PermissionGrant {
  std::string id;
  std::string permission;
  std::string subject_type;  // "user", "user_group"
  std::string subject_id;
  std::string scope_type;
  std::string scope_id;
  std::string created_by;
  TimePoint created_at{};
  static const Table& table();
};

struct TerminalUser {
  std::string user_id;
  TimePoint created_at{};
  static const Table& table();
};

struct TerminalUserGroup {
  std::string user_group_id;
  TimePoint created_at{};
  static const Table& table();
};

struct HubCredential {
  int64_t id = 0;  // always 1; never sent
  Blob probe_key;  // never sent
  std::string key_id;
  bool enabled = false;
  bool show_members = false;
  bool show_online = false;
  std::string description;
  std::string icon_path;
  std::string prev_icon_path;  // never sent
  std::string icon_reason;     // never sent
  std::optional<TimePoint> last_read_at;
  std::string last_state;
  TimePoint updated_at{};
  static const Table& table();
};

// ---- server settings -------------------------------------------------------
// The value of a server setting, or nothing when the row is absent.
Result<std::optional<std::string>> get_server_setting(Querier& q, std::string_view key);
// A setting that parses as a decimal integer above 0; `def` when the row is missing,
// unreadable, not such a number, or 0 or less.
int64_t get_int_setting(Querier& q, std::string_view key, int64_t def);
// Writes a server setting (insert or update), with updated_at set to now.
Status put_server_setting(Querier& q, std::string_view key, std::string_view value);
// As put_server_setting, but a row that already holds `value` is left as it is (updated_at
// too): a start that only confirms a value writes nothing.
Status put_server_setting_if_changed(Querier& q, std::string_view key, std::string_view value);
// Replaces a plain-text stored secret by seal(plain), only while the row still holds
// that text. Sealed, empty or missing values are left alone.
enum class SealInPlace { Nothing, Sealed, SealFailed, WriteFailed };
SealInPlace seal_setting_in_place(Querier& q, std::string_view key,
                                  const std::function<Result<std::string>(std::string_view plain)>& seal);

}  // namespace qirova::db
