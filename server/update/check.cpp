/*
 * Decides whether a different server binary can be offered and builds the JSON answer for it.
 * check_update answers early for container-managed, unconfigured and restart-pending servers, then
 * tries the R2 manifest, and turns to the GitHub release list only when the manifest yields no
 * usable release. Both paths compare file hashes, not version numbers, so a rebuilt binary under
 * the same tag still counts as an update. Nothing is cached here: a check that gets as far as
 * comparing hashes the executable again.
 */
#include "update/check.h"

#include <fmt/format.h>

#include "common/log.h"
#include "config/build_info.h"
#include "outbound/https_client.h"
#include "update/apply.h"
#include "update/endpoints.h"
#include "update/platform.h"
#include "update/source.h"
#include "update/versions.h"

namespace qirova::update {
namespace json = boost::json;
namespace {

json::value jtext(std::string_view s) { return json::value(json::string(s)); }

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "B1.2.0-pre" becomes "B1.2.0"; a tag without the suffix passes unchanged. The answers put the
// short form in latest_version and keep the full tag in tag, since download URLs are built from
// the full one.
std::string strip_pre(const std::string& tag) { return tag.ends_with("-pre") ? tag.substr(0, tag.size() - 4) : tag; }

json::object unavailable(std::string_view source) {
  json::object o;
  o["available"] = false;
  o["current_version"] = build::kVersion;
  o["source"] = source;
  return o;
}

Result<std::string> running_sha256() {
  auto exe = executable_path();
  if (!exe) return std::unexpected(exe.error());
  return sha256_file(*exe);
}

json::object manifest_answer(const ManifestRelease& rel) {
  auto running = running_sha256();
  // An executable that cannot be hashed gives the same answer as an equal hash, so no update is
  // offered without a real comparison. Case is folded because hex digits may be written either
  // way.
  if (!running || lower(*running) == lower(rel.asset.sha256)) return unavailable("r2");
  json::object o;
  o["available"] = true;
  o["current_version"] = build::kVersion;
  o["latest_version"] = strip_pre(rel.tag);
  o["tag"] = rel.tag;
  o["release_notes"] = rel.release_notes;
  o["asset_name"] = rel.asset.name;
  o["asset_size"] = rel.asset.size;
  o["download_url"] = rel.asset.url;
  o["download_url_fallback"] = rel.asset.github_url;
  o["published_at"] = rel.release_date;
  o["source"] = "r2";
  return o;
}

// Whether the release's listed hash differs from the running file's; every failure: false.
bool binary_sha256_changed(const std::string& tag, const std::string& asset, const UpdateSource& src) {
  // Hashed first, so that a failure here ends the check before a request is sent.
  auto running = running_sha256();
  if (!running) return false;
  outbound::Request req;
  req.url = code_host_download_url(tag, "SHA256SUMS.txt");
  req.headers = {{"User-Agent", user_agent()}};
  req.timeout = timings().check;
  req.max_body = kChecksumFileLimit;
  auto origins = src.release_origins;
  req.redirect_check = [origins](const std::string& t, int n) { return check_redirect(t, n, origins); };
  auto r = outbound::perform(req);
  // A cut-off list could lack this asset's line, so truncation counts as a failure too.
  if (!r || r->status != 200 || r->truncated) return false;
  std::string listed = sha256_sums_lookup(r->body, asset);
  // An empty look-up means the asset is not listed. Without that test it would differ from the
  // running hash and be offered as an update.
  return !listed.empty() && lower(listed) != lower(*running);
}

// Request, status, size and parse failures come back as status 500, while no eligible release or
// an unchanged binary is a normal 200 with available false. Failures inside binary_sha256_changed
// land in that second group.
Answer github_check(const UpdateSource& src, bool include_pre) {
  outbound::Request req;
  req.url = code_host_releases_list();
  req.headers = {{"User-Agent", user_agent()}};
  req.timeout = timings().check;
  req.max_body = 8 << 20;
  auto origins = src.release_origins;
  req.redirect_check = [origins](const std::string& t, int n) { return check_redirect(t, n, origins); };
  auto r = outbound::perform(req);
  if (!r) {
    if (r.error().code == "request") return error_answer(500, "INTERNAL_ERROR", "Failed to create request");
    return error_answer(500, "INTERNAL_ERROR", "Failed to check for updates: " + r.error().message);
  }
  if (r->status != 200) return error_answer(500, "INTERNAL_ERROR", fmt::format("GitHub API returned {}", r->status));
  if (r->truncated) return error_answer(500, "INTERNAL_ERROR", "Failed to parse releases: the list is too large");
  auto list = parse_github_releases(r->body);
  if (!list) return error_answer(500, "INTERNAL_ERROR", "Failed to parse releases: " + list.error().message);
  PlatformAsset pa = current_platform_asset();
  // The platform's own suffix: Linux files have none.
  auto best = select_best_release(*list, include_pre, pa.prefix, pa.suffix);
  if (!best || !binary_sha256_changed(best->release.tag_name, best->asset.name, src)) return {200, unavailable("github")};
  json::object o;
  o["available"] = true;
  o["current_version"] = build::kVersion;
  o["latest_version"] = strip_pre(best->release.tag_name);
  o["tag"] = best->release.tag_name;
  o["release_notes"] = best->release.body;
  o["asset_name"] = best->asset.name;
  o["asset_size"] = best->asset.size;
  o["download_url"] = best->asset.browser_download_url;
  o["published_at"] = best->release.published_at;
  o["source"] = "github";
  return {200, std::move(o)};
}

bool allow_prerelease(db::Db& db) {
  auto v = db.scalar_text("SELECT value FROM server_settings WHERE key = ?", "allow_prerelease");
  // False unless the stored text is exactly "true": a failed query, a missing row, "1" or "TRUE"
  // all keep pre-releases out.
  return v && *v && **v == "true";
}

}  // namespace

Answer check_update(db::Db& db) {
  if (container_managed()) {
    json::object o;
    o["available"] = false;
    o["current_version"] = build::kVersion;
    o["managed"] = "docker";
    return {200, std::move(o)};
  }
  if (!self_update_configured()) return error_answer(503, "UPDATE_NOT_CONFIGURED", kNotConfiguredMessage);
  // While a restart is pending no source is queried, so no further update is offered on top of it.
  if (auto pending = restart_pending_body()) {
    json::object o;
    o["available"] = false;
    o["current_version"] = build::kVersion;
    o["restart_pending"] = std::move(*pending);
    return {200, std::move(o)};
  }
  UpdateSource src = resolve_update_manifest_source();
  const bool warned = !src.warning.empty();
  if (warned) log::warn("update check: " + src.warning);
  const bool pre = allow_prerelease(db);
  PlatformAsset pa = current_platform_asset();
  Answer a;
  auto m = fetch_update_manifest(src, pa, timings().check);
  std::optional<ManifestRelease> rel;
  std::string why;
  if (!m) why = m.error().message;
  else if (rel = pick_manifest_release(*m, pre); !rel) why = "manifest has no eligible release for this platform";
  // An eligible manifest release settles the answer even when its file equals the running one;
  // GitHub is not asked then.
  if (rel) {
    a = {200, manifest_answer(*rel)};
    log::info("update check", {{"source", jtext("r2")}, {"tag", jtext(rel->tag)}, {"available", a.body["available"]}});
  } else {
    // With the manifest source disabled GitHub is the expected path, so only an enabled source
    // that failed is logged.
    if (src.enabled) log::warn("update check: R2 manifest unusable, falling back to GitHub", {{"error", jtext(why)}});
    a = github_check(src, pre);
  }
  if (warned) {
    if (a.status == 200) {
      a.body["manifest_warning"] = "MANIFEST_URL_INVALID";
    } else {
      // A status other than 200 can only come from error_answer here, so "error" is an object and
      // as_object does not throw.
      auto& err = a.body["error"].as_object();
      if (!err["details"].is_object()) err["details"] = json::object();
      err["details"].as_object()["manifest_warning"] = "MANIFEST_URL_INVALID";
    }
  }
  return a;
}

}  // namespace qirova::update
