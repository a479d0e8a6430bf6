/*
 * Describes how the account, session, consent, settings, role and grant records map to SQLite
 * tables, and reads and writes server settings by key. Each table() ties struct members to column
 * names, types, flags and indexes through TableBuilder, and hands out one shared immutable
 * descriptor. The settings functions below the descriptors use hand-written SQL on server_settings
 * instead, so a renamed column there has to be changed in both places. Reads go through the bound
 * settings cache when it belongs to the same database object, while the writes go straight to the
 * given Querier. A changed column or index also needs a new kSchemaFingerprint in schema.h.
 */
#include "db/schema_accounts.h"

#include "common/encoding.h"
#include "db/settings_cache.h"

#include "db/record_builder.h"

namespace qirova::db {

using namespace build;
namespace {
// Given to the columns that the header marks as never sent, so a secret added to a struct needs
// this mode in its col() line as well as the remark.
constexpr auto kNever = JsonMode::Never;
}

// The username index is unique but the email index is not, so the database refuses a second
// account with the same name and accepts two with the same email. verified is an optional in the
// struct because its default is true: an unset value stores true, and only an explicit false
// stores an unverified account.
const Table& User::table() {
  // A function-local static is built once, on the first call, and C++ makes that first call safe
  // between threads. Later calls cost only the check that it exists.
  static const Table t = TableBuilder<User>("users")
      .col("id", &User::id, "text", kKey)
      .col("username", &User::username, "text", kNotNull)
      .col("password_hash", &User::password_hash, "text", kNotNull, kNever)
      .col("nickname", &User::nickname, "text")
      .col("email", &User::email, "text")
      .col("verified", &User::verified, "numeric", kNotNull, dflt(true))
      .col("avatar_url", &User::avatar_url, "text")
      .col("banner_url", &User::banner_url, "text")
      .col("bio", &User::bio, "text")
      .col("avatar_border_color", &User::avatar_border_color, "text")
      .col("role", &User::role, "text", 0, dflt("member"))
      .col("status", &User::status, "text", 0, dflt("offline"))
      .col("banned_at", &User::banned_at, "datetime")
      .col("ban_reason", &User::ban_reason, "text")
      .col("theme_mode", &User::theme_mode, "text", 0, dflt("follow_server"))
      .col("theme_id", &User::theme_id, "text")
      .col("created_at", &User::created_at, "datetime", kSetOnInsert)
      .col("credentials_changed_at", &User::credentials_changed_at, "datetime", 0, kNever)
      .col("signed_eula_version", &User::signed_eula_version, "varchar(16)", 0, dflt_null(), kNever)
      .col("signed_privacy_version", &User::signed_privacy_version, "varchar(16)", 0, dflt_null(), kNever)
      .col("signed_eula_at", &User::signed_eula_at, "datetime", 0, kNever)
      .col("signed_privacy_at", &User::signed_privacy_at, "datetime", 0, kNever)
      .unique("idx_users_username", {"username"})
      .index("idx_users_email", {"email"})
      .written_by_itself("id")  // the profile, the theme choice: stopped at the account's lock-out
      .build();
  // The reference stays valid until the program ends its statics, so callers may keep the pointer,
  // as the list in schema_tables() does.
  return t;
}

// The unique index on token_hash makes a presented token lead to one row at most. user_id and
// family_id have plain indexes because many rows may share them, so a whole family or all sessions
// of an account can be found without a scan. revoked_at is nullable, which lets a revoked row stay
// stored.
const Table& RefreshToken::table() {
  static const Table t = TableBuilder<RefreshToken>("refresh_tokens")
      .col("id", &RefreshToken::id, "text", kKey)
      .col("user_id", &RefreshToken::user_id, "text", kNotNull)
      .col("token_hash", &RefreshToken::token_hash, "text", kNotNull, kNever)
      .col("family_id", &RefreshToken::family_id, "text", kNotNull)
      .col("expires_at", &RefreshToken::expires_at, "datetime", kNotNull)
      .col("revoked_at", &RefreshToken::revoked_at, "datetime")
      .col("created_at", &RefreshToken::created_at, "datetime", kSetOnInsert)
      .index("idx_refresh_tokens_user", {"user_id"})
      .unique("idx_refresh_tokens_token_hash", {"token_hash"})
      .index("idx_refresh_tokens_family", {"family_id"})
      .build();
  return t;
}

// The kinds share one table and one unique token index, so a digest finds a single row whatever
// its kind, and the caller has to compare kind before acting on it. pending_password_hash is empty
// text, not NULL, when the row carries no password.
const Table& EmailVerificationToken::table() {
  using E = EmailVerificationToken;
  static const Table t = TableBuilder<E>("email_verification_tokens")
      .col("id", &E::id, "text", kKey)
      .col("user_id", &E::user_id, "text", kNotNull)
      .col("token", &E::token, "text", kNotNull)
      .col("kind", &E::kind, "text", kNotNull, dflt("verify"))
      .col("expires_at", &E::expires_at, "datetime", kNotNull)
      .col("created_at", &E::created_at, "datetime", kSetOnInsert)
      .col("pending_password_hash", &E::pending_password_hash, "text", kNotNull, dflt(""), kNever)
      .index("idx_email_verification_tokens_user_id", {"user_id"})
      .unique("idx_email_verification_tokens_token", {"token"})
      .build();
  return t;
}

// The code itself is the key, so the same code cannot be stored twice. Both counters start at 0,
// and no constraint here ties uses to max_uses: the comparison belongs to the code that redeems an
// invite.
const Table& InviteCode::table() {
  static const Table t = TableBuilder<InviteCode>("invite_codes")
      .col("code", &InviteCode::code, "text", kKey)
      .col("created_by", &InviteCode::created_by, "text", kNotNull)
      .col("max_uses", &InviteCode::max_uses, "integer", 0, dflt(0))
      .col("uses", &InviteCode::uses, "integer", 0, dflt(0))
      .col("expires_at", &InviteCode::expires_at, "datetime")
      .col("created_at", &InviteCode::created_at, "datetime", kSetOnInsert)
      .build();
  return t;
}

// Rows accumulate, one for each recorded consent, while User holds just a single set of signed
// versions. signed_at has no kSetOnInsert, unlike the created_at columns, so the caller must fill
// it. SQLite does not enforce the length in varchar(16), and a longer version string is stored
// whole.
const Table& LegalConsentAudit::table() {
  using L = LegalConsentAudit;
  static const Table t = TableBuilder<L>("legal_consent_audits")
      .col("id", &L::id, "integer", kAutoId)
      .col("user_id", &L::user_id, "text", kNotNull)
      .col("eula_version", &L::eula_version, "varchar(16)", kNotNull)
      .col("privacy_version", &L::privacy_version, "varchar(16)", kNotNull)
      .col("signed_at", &L::signed_at, "datetime", kNotNull)
      .col("ip", &L::ip, "text")
      .col("user_agent", &L::user_agent, "text")
      .col("source", &L::source, "varchar(16)", kNotNull)
      .col("server_version", &L::server_version, "varchar(64)")
      .col("notes", &L::notes, "text")
      .index("idx_legal_consent_audits_user_id", {"user_id"})
      .index("idx_legal_consent_audits_signed_at", {"signed_at"})
      .build();
  return t;
}

// With ip as the key an address has at most one ban row, so banning it again means updating that
// row. expires_at may be NULL, and its index helps find the bans that have run out.
const Table& IPBan::table() {
  static const Table t = TableBuilder<IPBan>("ip_bans")
      .col("ip", &IPBan::ip, "text", kKey)
      .col("reason", &IPBan::reason, "text")
      .col("banned_by", &IPBan::banned_by, "text", kNotNull)
      .col("source", &IPBan::source, "text", 0, dflt("manual"))
      .col("expires_at", &IPBan::expires_at, "datetime")
      .col("created_at", &IPBan::created_at, "datetime", kSetOnInsert)
      .index("idx_ip_bans_expires_at", {"expires_at"})
      .build();
  return t;
}

// The target, details and ip columns are nullable, since an action need not have them.
// idx_audit_time serves the list read by time without a filter, which the index on action and time
// cannot do because action comes first in it.
const Table& AuditLog::table() {
  static const Table t = TableBuilder<AuditLog>("audit_logs")
      .col("id", &AuditLog::id, "integer", kAutoId)
      .col("actor_id", &AuditLog::actor_id, "text", kNotNull)
      .col("action", &AuditLog::action, "text", kNotNull)
      .col("target_type", &AuditLog::target_type, "text")
      .col("target_id", &AuditLog::target_id, "text")
      .col("details", &AuditLog::details, "text")
      .col("ip", &AuditLog::ip, "text")
      .col("created_at", &AuditLog::created_at, "datetime", kSetOnInsert)
      .index("idx_audit_actor", {"actor_id"})
      .index("idx_audit_action", {"action"})
      .index("idx_audit_time", {"created_at"})
      // The action filter of the audit list reads its newest rows in order from here
      // (with the action index alone a common action is sorted whole per request).
      .index("idx_audit_action_time", {"action", "created_at"})
      .build();
  return t;
}

// updated_at is set on each write made through the record helpers. The upsert further down
// bypasses them and therefore binds the time itself.
const Table& ServerSetting::table() {
  static const Table t = TableBuilder<ServerSetting>("server_settings")
      .col("key", &ServerSetting::key, "text", kKey)
      .col("value", &ServerSetting::value, "text")
      .col("updated_at", &ServerSetting::updated_at, "datetime", kSetOnWrite)
      .build();
  return t;
}

// Only id is unique: two groups may carry the same name, so look groups up by id.
const Table& UserGroup::table() {
  static const Table t = TableBuilder<UserGroup>("user_groups")
      .col("id", &UserGroup::id, "text", kKey)
      .col("name", &UserGroup::name, "text", kNotNull)
      .col("type", &UserGroup::type, "text", kNotNull, dflt("custom"))
      .col("color", &UserGroup::color, "text")
      .col("badge_id", &UserGroup::badge_id, "text")
      .col("created_by", &UserGroup::created_by, "text")
      .col("created_at", &UserGroup::created_at, "datetime", kSetOnInsert)
      .index("idx_user_groups_type", {"type"})
      .build();
  return t;
}

// Both columns form the key, so a user is in a group once at most. The key starts with group_id
// and cannot serve a search by user alone, which is why user_id has its own index.
const Table& UserGroupMember::table() {
  static const Table t = TableBuilder<UserGroupMember>("user_group_members")
      .col("group_id", &UserGroupMember::group_id, "text", kKey)
      .col("user_id", &UserGroupMember::user_id, "text", kKey)
      .col("created_at", &UserGroupMember::created_at, "datetime", kSetOnInsert)
      .index("idx_user_group_members_user", {"user_id"})
      .build();
  return t;
}

// subject_id is indexed without subject_type, so a query by subject must also compare the type to
// keep users and user groups apart. No unique index covers permission, subject and scope together:
// equal grants can exist under different ids, and deleting one by id may leave another in force.
const Table& PermissionGrant::table() {
  static const Table t = TableBuilder<PermissionGrant>("permission_grants")
      .col("id", &PermissionGrant::id, "text", kKey)
      .col("permission", &PermissionGrant::permission, "text", kNotNull)
      .col("subject_type", &PermissionGrant::subject_type, "text", kNotNull)
      .col("subject_id", &PermissionGrant::subject_id, "text", kNotNull)
      .col("scope_type", &PermissionGrant::scope_type, "text", kNotNull, dflt("server"))
      .col("scope_id", &PermissionGrant::scope_id, "text")
      .col("created_by", &PermissionGrant::created_by, "text")
      .col("created_at", &PermissionGrant::created_at, "datetime", kSetOnInsert)
      .index("idx_perm_grants_perm", {"permission"})
      .index("idx_perm_grants_subject", {"subject_id"})
      .build();
  return t;
}

// The presence of a row is the whole information; there is no flag to read, and removing the row
// is how an entry ends.
const Table& TerminalUser::table() {
  static const Table t = TableBuilder<TerminalUser>("terminal_users")
      .col("user_id", &TerminalUser::user_id, "text", kKey)
      .col("created_at", &TerminalUser::created_at, "datetime", kSetOnInsert)
      .build();
  return t;
}

// Same shape as TerminalUser, keyed by user group: a row either exists or does not.
const Table& TerminalUserGroup::table() {
  static const Table t = TableBuilder<TerminalUserGroup>("terminal_user_groups")
      .col("user_group_id", &TerminalUserGroup::user_group_id, "text", kKey)
      .col("created_at", &TerminalUserGroup::created_at, "datetime", kSetOnInsert)
      .build();
  return t;
}

// id is a plain key rather than an automatic one, because the table holds a single row that the
// writer stores under id 1. An automatic id would let a second row appear beside it.
const Table& HubCredential::table() {
  using H = HubCredential;
  static const Table t = TableBuilder<H>("hub_credentials")
      .col("id", &H::id, "integer", kKey, kNever)
      .col("probe_key", &H::probe_key, "blob", 0, kNever)
      .col("key_id", &H::key_id, "text")
      .col("enabled", &H::enabled, "numeric", kNotNull)
      .col("show_members", &H::show_members, "numeric", kNotNull)
      .col("show_online", &H::show_online, "numeric", kNotNull)
      .col("description", &H::description, "text")
      .col("icon_path", &H::icon_path, "text")
      .col("prev_icon_path", &H::prev_icon_path, "text", 0, kNever)
      .col("icon_reason", &H::icon_reason, "text", 0, kNever)
      .col("last_read_at", &H::last_read_at, "datetime")
      .col("last_state", &H::last_state, "text")
      .col("updated_at", &H::updated_at, "datetime", kSetOnWrite)
      .build();
  return t;
}

// An absent row is a success holding nothing, and only a failed query is an error, so callers need
// to test both levels.
Result<std::optional<std::string>> get_server_setting(Querier& q, std::string_view key) {
  // The cache answers only if q is the very database object it was bound to, compared by address
  // after the cast to the common base. Any other Querier reads the table through itself.
  if (auto* c = BoundSettingsCache(); c && static_cast<Querier*>(&c->db()) == &q) return c->get(key);
  std::optional<std::string> out;
  // The callback does not run when no row matches, which leaves out empty. The column name is
  // quoted because KEY is an SQL keyword.
  auto st = q.query("SELECT value FROM server_settings WHERE \"key\" = ? LIMIT 1",
                    [&](const Row& r) { out = r.text(0); }, key);
  if (!st) return std::unexpected(st.error());
  return out;
}

// A stored "25" gives 25, while "0", "-3" and "abc" give def. A failed read gives def too, so a
// caller cannot tell a database error from a missing setting, and 0 cannot be used to mean "off".
int64_t get_int_setting(Querier& q, std::string_view key, int64_t def) {
  auto v = get_server_setting(q, key);
  if (!v || !*v) return def;
  auto n = str::to_int(**v);
  if (!n || *n <= 0) return def;
  return *n;
}

namespace {
// `only_if_changed`: a row that already holds `value` is left as it is.
Status upsert_setting(Querier& q, std::string_view key, std::string_view value, bool only_if_changed) {
  // The first bound flag decides the update of an existing row. With 1 the WHERE always holds;
  // with 0 it holds only if the values differ, so storing "a" over "a" changes nothing and "b"
  // over "a" updates value and time. IS NOT also treats a stored NULL as different, where <> would
  // yield NULL and skip the update.
  auto r = q.exec(
      "INSERT INTO server_settings (\"key\", value, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(\"key\") DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at "
      "WHERE ? OR value IS NOT excluded.value",
      key, value, time_text(time::now()), int64_t(only_if_changed ? 0 : 1));
  // The number of changed rows is ignored on purpose: 0 is a normal success when the value was
  // already there.
  if (!r) return std::unexpected(r.error());
  return {};
}
}  // namespace

Status put_server_setting(Querier& q, std::string_view key, std::string_view value) {
  return upsert_setting(q, key, value, false);
}

Status put_server_setting_if_changed(Querier& q, std::string_view key, std::string_view value) {
  return upsert_setting(q, key, value, true);
}

// The row is read directly, not through the cache, because the later comparison needs the text now
// stored. A failed read is reported as Nothing, like a missing row. The result of seal must begin
// with "sealed:", or the next call would take it for plain text and seal it again.
SealInPlace seal_setting_in_place(Querier& q, std::string_view key,
                                  const std::function<Result<std::string>(std::string_view plain)>& seal) {
  auto v = q.scalar_text("SELECT value FROM server_settings WHERE \"key\" = ?", key);
  if (!v || !*v || (*v)->empty() || (*v)->starts_with("sealed:")) return SealInPlace::Nothing;
  auto sealed = seal(**v);
  if (!sealed) return SealInPlace::SealFailed;
  // Comparing the old text in the WHERE keeps a value that was written between the read and this
  // update: the statement then matches no row and the result is Nothing. updated_at is not
  // touched.
  auto r = q.exec("UPDATE server_settings SET value = ? WHERE \"key\" = ? AND value = ?", *sealed, key, **v);
  if (!r) return SealInPlace::WriteFailed;
  return *r > 0 ? SealInPlace::Sealed : SealInPlace::Nothing;
}

}  // namespace qirova::db
