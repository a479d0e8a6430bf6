#include "admin/invites.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

#include "common/timeutil.h"
#include "db/record.h"

namespace qirova::admin {
namespace json = boost::json;

std::string GenerateInviteCode() {
  unsigned char b[6];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  char out[13];
  for (int i = 0; i < 6; ++i) std::snprintf(out + 2 * i, 3, "%02x", b[i]);
  return std::string(out, 12);
}

std::string InviteCodeAuditID(std::string_view code) {
  return code.size() <= 6 ? std::string(code) : std::string(code.substr(0, 6)) + "...";
}

std::string InviteCodeAuditDetails(const db::InviteCode& c) {
  return "max_uses: " + std::to_string(c.max_uses) +
         ", expires_at: " + (c.expires_at ? time::format_rfc3339(*c.expires_at) : std::string("never"));
}

json::object InviteCodeJSON(const db::InviteCode& c) {
  json::object o{{"code", c.code}, {"created_by", c.created_by}, {"max_uses", c.max_uses}, {"uses", c.uses}};
  o["expires_at"] = c.expires_at ? json::value(time::format_rfc3339(*c.expires_at)) : json::value(nullptr);
  o["created_at"] = time::format_rfc3339(c.created_at);
  return o;
}

Outcome<json::array> ListInviteCodes(db::Db& db, const Actor& actor) {
  auto rows = db::select<db::InviteCode>(db, "ORDER BY created_at DESC, rowid DESC");
  if (!rows) return std::unexpected(internal(actor, "Failed to list invite codes", rows.error()));
  json::array out;
  for (const auto& c : *rows) out.push_back(InviteCodeJSON(c));
  return out;
}

Outcome<db::InviteCode> CreateInviteCode(db::Db& db, const Actor& actor, int64_t max_uses, int64_t expires_in) {
  expires_in = std::min<int64_t>(expires_in, int64_t(100) * 365 * 86400);  // keeps the time in range
  db::InviteCode c;
  c.code = GenerateInviteCode();
  if (c.code.empty()) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to create invite code"));
  c.created_by = actor.user_id;
  c.max_uses = max_uses;
  // Whole seconds: the answer, the list and the audit details show one instant.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(time::now());
  c.created_at = now;
  if (expires_in > 0) c.expires_at = now + std::chrono::seconds(expires_in);
  auto ins = db.exec("INSERT INTO invite_codes (code, created_by, max_uses, uses, expires_at, created_at) "
                     "VALUES (?, ?, ?, 0, ?, ?)",
                     c.code, c.created_by, c.max_uses,
                     c.expires_at ? db::Value(db::time_text(*c.expires_at)) : db::Value(nullptr),
                     db::time_text(c.created_at));
  if (!ins) return std::unexpected(internal(actor, "Failed to create invite code", ins.error()));
  audit(db, actor, "create_invite_code", "invite_code", InviteCodeAuditID(c.code), InviteCodeAuditDetails(c));
  return c;
}

Outcome<void> DeleteInviteCode(db::Db& db, const Actor& actor, std::string_view code) {
  auto n = db.exec("DELETE FROM invite_codes WHERE code = ?", code);
  if (!n) return std::unexpected(internal(actor, "Failed to delete invite code", n.error()));
  if (*n > 0) audit(db, actor, "delete_invite_code", "invite_code", code, "");
  return {};
}

}  // namespace qirova::admin
