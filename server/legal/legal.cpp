/*
 * Decides which legal documents a user still has to sign and builds the addresses where clients
 * read them. A signed version counts when it is well formed and lies between the required and the
 * current one. Versions are compared as plain text, which works because their fixed layout sorts
 * like the dates. The front-site base and the server version are process-wide settings behind one
 * mutex, and the canonical and live addresses are built from that base at each call.
 */
#include "legal/legal.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <mutex>

#include "common/encoding.h"
#include "config/config.h"

namespace qirova::legal {
namespace {

// Guards both strings below. The getters return copies, so no caller holds a reference into them
// after the lock is gone.
std::mutex g_mu;
std::string g_base(config::kDefaultDovezuzirBaseURL);
std::string g_server_version = "dev";

// An empty text passes, so callers must fix the length first, as well_formed_version does.
bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool counts(const std::optional<std::string>& sig, std::string_view required, std::string_view current) {
  if (!sig || !well_formed_version(*sig)) return false;
  // Text order equals date order here because all parts have fixed width, and a suffix sorts after
  // its bare date: "2026-10-16" < "2026-10-16-a" < "2026-10-17". Unchecked text would break this,
  // hence the test above.
  return *sig >= required && *sig <= current;
}

}  // namespace

bool well_formed_version(std::string_view v) {
  // 10 characters for the bare date, 12 with a suffix such as "-a". This also makes the fixed
  // positions read below valid.
  if (v.size() != 10 && v.size() != 12) return false;
  if (!digits(v.substr(0, 4)) || v[4] != '-' || !digits(v.substr(5, 2)) || v[7] != '-' || !digits(v.substr(8, 2)))
    return false;
  if (v.size() == 12 && (v[10] != '-' || v[11] < 'a' || v[11] > 'z')) return false;
  // stoi cannot throw here, since the parts are known to be two or four digits.
  int y = std::stoi(std::string(v.substr(0, 4)));
  unsigned m = unsigned(std::stoi(std::string(v.substr(5, 2))));
  unsigned d = unsigned(std::stoi(std::string(v.substr(8, 2))));
  // Refuses dates the calendar does not have: 2024-02-29 passes, 2023-02-29 does not.
  return std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)).ok();
}

VersionSet compiled_versions() {
  return VersionSet{kEulaRequiredVersion, kEulaCurrentVersion, kPrivacyRequiredVersion, kPrivacyCurrentVersion};
}

Status ValidateVersions(const VersionSet& v) {
  struct Doc { std::string_view name, req, cur; };
  for (const Doc& d : {Doc{kDocEula, v.eula_required, v.eula_current},
                       Doc{kDocPrivacy, v.privacy_required, v.privacy_current}}) {
    auto q = [](std::string_view s) { return "\"" + std::string(s) + "\""; };
    if (!well_formed_version(d.req) || !well_formed_version(d.cur))
      return fail(fmt::format("legal: {} version must look like YYYY-MM-DD[-a..z] (required={} current={})", d.name,
                              q(d.req), q(d.cur)));
    // Equal versions are fine. A required version above the current one would leave no version
    // that counts, so users could never finish signing.
    if (d.req > d.cur)
      return fail(fmt::format("legal: {} required version {} is later than current version {}", d.name, q(d.req),
                              q(d.cur)));
  }
  return {};
}

Status ValidateVersions() { return ValidateVersions(compiled_versions()); }

std::vector<std::string> CheckMissing(const std::optional<std::string>& e, const std::optional<std::string>& p,
                                      const VersionSet& v) {
  std::vector<std::string> out;
  if (!counts(e, v.eula_required, v.eula_current)) out.emplace_back(kDocEula);
  if (!counts(p, v.privacy_required, v.privacy_current)) out.emplace_back(kDocPrivacy);
  return out;
}

std::vector<std::string> CheckMissing(const std::optional<std::string>& e, const std::optional<std::string>& p) {
  return CheckMissing(e, p, compiled_versions());
}

std::string_view docVersion(std::string_view doc) {
  if (doc == kDocEula) return kEulaCurrentVersion;
  if (doc == kDocPrivacy) return kPrivacyCurrentVersion;
  return {};
}

std::string_view requiredVersion(std::string_view doc) {
  if (doc == kDocEula) return kEulaRequiredVersion;
  if (doc == kDocPrivacy) return kPrivacyRequiredVersion;
  return {};
}

std::string EmbedURL(std::string_view doc) {
  // "{lang}" stays in the text for the client to fill in. An unknown document has no version and
  // gets no query part.
  std::string u = "/api/legal/embed/" + std::string(doc) + "/{lang}";
  std::string_view v = docVersion(doc);
  if (!v.empty()) u += "?v=" + str::query_escape(v);
  return u;
}

// Relies on the base having no trailing "/", which SetDovezuzirBaseURL ensures, so the join gives
// exactly one slash for both "x/y" and "/x/y".
std::string BuildCanonicalURL(std::string_view path) {
  std::string base = DovezuzirBaseURL();
  if (path.empty()) return base;
  if (path.front() != '/') return base + "/" + std::string(path);
  return base + std::string(path);
}

std::string CanonicalURL(std::string_view doc) {
  return BuildCanonicalURL("/legal/archive/" + std::string(docVersion(doc)) + "/" + std::string(doc));
}

std::string LiveURL(std::string_view doc) { return BuildCanonicalURL("/legal/" + std::string(doc)); }

void SetDovezuzirBaseURL(std::string_view base) {
  // The view points into the caller's text and is copied only under the lock. "  //  " shrinks to
  // nothing and returns before the base is touched.
  std::string_view t = str::trim(base);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return;
  std::lock_guard lk(g_mu);
  g_base = std::string(t);
}

std::string DovezuzirBaseURL() {
  std::lock_guard lk(g_mu);
  return g_base;
}

void SetServerVersion(std::string_view v) {
  // An empty version is ignored, so consent records keep the value set before.
  if (v.empty()) return;
  std::lock_guard lk(g_mu);
  g_server_version = std::string(v);
}

std::string ServerVersion() {
  std::lock_guard lk(g_mu);
  return g_server_version;
}

std::string truncate(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }
std::string strOrEmpty(const std::optional<std::string>& s) { return s ? *s : std::string(); }

}  // namespace qirova::legal
