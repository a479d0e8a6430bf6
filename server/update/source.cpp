/*
 * Decides where updates may come from and turns the release manifest into checked values. The
 * environment setting is resolved into a source with a manifest address and a list of release
 * origins; fetching uses that address, checks redirects against the origins and passes the body to
 * the parser. The parser accepts a channel entry only if its tag, version, build, file name and
 * download addresses agree with one another. The same origin list and address rules also serve to
 * classify a download address. Failures are returned as results with a message, and no state is
 * kept between calls.
 */
#include "update/source.h"

#include <cctype>
#include <cstdlib>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "config/build_info.h"
#include "outbound/https_client.h"
#include "update/endpoints.h"

namespace qirova::update {
namespace json = boost::json;
namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which a plain char can hold.
std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = char(std::tolower(static_cast<unsigned char>(c)));
  return o;
}
// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
// ^[A-Za-z0-9][A-Za-z0-9._-]*$
bool file_name_like(std::string_view s) {
  // The first character must be a letter or digit, which rules out names like "..", and a slash is
  // refused anywhere. Names that pass can therefore stand as a single path segment.
  if (s.empty() || !std::isalnum(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}
// Go's %q for the texts this area quotes.
std::string json_quoted(std::string_view s) { return json::serialize(json::value(json::string(s))); }

// A member that is absent or null counts as missing.
const json::value* member(const json::object& o, std::string_view k) {
  auto it = o.find(k);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// Typed reads of the raw forms: a member of the wrong JSON type is a decoding failure.
Result<std::optional<std::string>> text_member(const json::object& o, std::string_view k) {
  // There are three outcomes: an error for a wrong type, an empty optional for a missing member,
  // and the text itself. An empty string in the document stays distinct from a missing one.
  const json::value* v = member(o, k);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return fail(fmt::format("cannot decode {} as a string", k));
  return std::optional<std::string>(std::string(v->get_string()));
}
Result<std::optional<int64_t>> int_member(const json::object& o, std::string_view k) {
  const json::value* v = member(o, k);
  if (!v) return std::optional<int64_t>();
  if (v->is_int64()) return std::optional<int64_t>(v->get_int64());
  // The parser yields an unsigned value only for numbers above the signed range, so this check
  // keeps the cast from overflowing. 9223372036854775808 is refused, and so is 12.0, which is
  // parsed as a floating-point number.
  if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) return std::optional<int64_t>(int64_t(v->get_uint64()));
  return fail(fmt::format("cannot decode {} as an integer", k));
}
Result<std::optional<bool>> bool_member(const json::object& o, std::string_view k) {
  const json::value* v = member(o, k);
  if (!v) return std::optional<bool>();
  if (!v->is_bool()) return fail(fmt::format("cannot decode {} as a boolean", k));
  return std::optional<bool>(v->get_bool());
}
// A missing member gives a null pointer inside a successful result, so callers test twice. The
// pointer refers into the given object and is valid only as long as that object.
Result<const json::object*> object_member(const json::object& o, std::string_view k) {
  const json::value* v = member(o, k);
  if (!v) return static_cast<const json::object*>(nullptr);
  if (!v->is_object()) return fail(fmt::format("cannot decode {} as an object", k));
  return &v->get_object();
}

Result<json::value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options opt;
  opt.max_depth = 32;  // the documents here are two or three levels deep
  json::value v = json::parse(text, ec, {}, opt);
  if (ec) return fail(ec.message());
  return v;
}

// Optional fields keep "missing" apart from "empty" until the entry is judged. The assets pointer
// borrows from the parsed document, which must outlive this struct.
struct RawEntry {
  std::optional<std::string> tag, version, build, release_date, release_notes;
  std::optional<bool> prerelease;
  const json::object* assets = nullptr;
};

// Only types are checked here; the meaning of the values is left to entry_from_value. Every field
// is decoded before any is used, so a build given as a number fails the entry even if this
// platform has no file in it.
Result<RawEntry> decode_entry(const json::value& v) {
  if (!v.is_object()) return fail("entry is not an object");
  const auto& o = v.get_object();
  RawEntry e;
  auto tag = text_member(o, "tag");
  if (!tag) return std::unexpected(tag.error());
  auto version = text_member(o, "version");
  if (!version) return std::unexpected(version.error());
  auto pre = bool_member(o, "prerelease");
  if (!pre) return std::unexpected(pre.error());
  auto build = text_member(o, "build");
  if (!build) return std::unexpected(build.error());
  auto date = text_member(o, "releaseDate");
  if (!date) return std::unexpected(date.error());
  auto notes = text_member(o, "releaseNotes");
  if (!notes) return std::unexpected(notes.error());
  auto assets = object_member(o, "assets");
  if (!assets) return std::unexpected(assets.error());
  e.tag = *tag;
  e.version = *version;
  e.prerelease = *pre;
  e.build = *build;
  e.release_date = *date;
  e.release_notes = *notes;
  e.assets = *assets;
  return e;
}

Result<ManifestAsset> decode_asset(const json::value& v) {
  if (!v.is_object()) return fail("asset is not an object");
  const auto& o = v.get_object();
  ManifestAsset a;
  auto name = text_member(o, "name");
  if (!name) return std::unexpected(name.error());
  auto url = text_member(o, "url");
  if (!url) return std::unexpected(url.error());
  auto gh = text_member(o, "githubUrl");
  if (!gh) return std::unexpected(gh.error());
  auto size = int_member(o, "size");
  if (!size) return std::unexpected(size.error());
  auto sha = text_member(o, "sha256");
  if (!sha) return std::unexpected(sha.error());
  // Missing members become an empty string or 0 here without an error. The caller's checks then
  // refuse them, for instance a missing size as not positive.
  a.name = name->value_or("");
  a.url = url->value_or("");
  a.github_url = gh->value_or("");
  a.size = size->value_or(0);
  a.sha256 = sha->value_or("");
  return a;
}

// Success has three forms: no channel at all, a channel with only a tag because this platform has
// no file, and a channel with a full release. The checks run from the tag outwards, since the
// version, the name and both addresses are compared with values derived from it.
Result<std::optional<ManifestChannel>> entry_from_value(const json::value* v, std::string_view channel,
                                                        const std::vector<std::string>& origins,
                                                        const PlatformAsset& pa) {
  if (!v || v->is_null()) return std::optional<ManifestChannel>();
  auto raw = decode_entry(*v);
  if (!raw) return fail("entry is malformed: " + raw.error().message);
  if (!raw->tag || !is_release_tag(*raw->tag)) return fail("tag is not a release tag");
  const std::string& tag = *raw->tag;
  bool pre = tag.ends_with("-pre");
  // Tag suffix, prerelease flag and channel name must all agree. V1.2.3-pre passes with prerelease
  // true in the pre channel; with the flag missing or false, or in the stable channel, the entry
  // fails.
  if (!raw->prerelease || *raw->prerelease != pre || pre != (channel == "pre"))
    return fail(fmt::format("{} does not belong to the {} channel", tag, channel));
  // For V1.2.3-pre the last 4 of 10 characters are cut, so the version must read V1.2.3, with the
  // leading letter kept.
  std::string bare = pre ? tag.substr(0, tag.size() - 4) : tag;
  if (!raw->version || *raw->version != bare) return fail("version does not match the tag");
  if (!raw->assets) return fail("assets is not an object");
  const json::value* av = nullptr;
  // Looks the key up directly, not through member(), so an explicit null counts as present and
  // then fails as a malformed asset. Only an absent key means that there is no file for this
  // platform.
  if (auto it = raw->assets->find(pa.manifest_key); it != raw->assets->end()) av = &it->value();
  // This returns before build and release notes are checked, so those two may be missing when the
  // platform has no file.
  if (!av) return std::optional<ManifestChannel>(ManifestChannel{tag, std::nullopt});
  if (!raw->build || !is_hex_lower(*raw->build, 12)) return fail("build is not 12 lowercase hex");
  if (!raw->release_notes) return fail("releaseNotes is missing");
  const std::string& key = pa.manifest_key;
  auto asset = decode_asset(*av);
  if (!asset) return fail(fmt::format("assets.{} is malformed: {}", key, asset.error().message));
  // The name has to pass first because the two expected addresses below are put together from it.
  if (!pa.matches_name(asset->name))
    return fail(fmt::format("assets.{}.name {} is not this platform's server binary", key, json_quoted(asset->name)));
  if (asset->size <= 0) return fail(fmt::format("assets.{}.size is not positive", key));
  if (!is_hex_lower(asset->sha256, 64)) return fail(fmt::format("assets.{}.sha256 is not 64 lowercase hex", key));
  // The build is taken out of the address and compared with the entry's own build, which ties the
  // file to this entry. An address under an unlisted origin, or with another tag or name, yields
  // no build and fails too.
  auto build = r2_asset_build(asset->url, origins, tag, asset->name);
  if (!build || *build != *raw->build)
    return fail(fmt::format("assets.{}.url is not <r2>/v/{}/{}/{}", key, tag, *raw->build, asset->name));
  std::string gh = code_host_download_url(tag, asset->name);
  if (asset->github_url != gh) return fail(fmt::format("assets.{}.githubUrl is not {}", key, gh));
  // The asset is moved only here, after its last use in a check. The release date is the one field
  // that may be missing from a full release, and it is then empty.
  ManifestRelease rel{tag, raw->release_date.value_or(""), *raw->release_notes, std::move(*asset)};
  return std::optional<ManifestChannel>(ManifestChannel{tag, std::move(rel)});
}

}  // namespace

bool is_release_tag(std::string_view t) {
  // Six characters is the shortest form, as in V1.2.3. This test also makes reading the first
  // character valid for empty input.
  if (t.size() < 6 || (t[0] != 'B' && t[0] != 'V')) return false;
  t.remove_prefix(1);
  if (t.ends_with("-pre")) t.remove_suffix(4);
  for (int part = 0; part < 3; ++part) {
    size_t n = 0;
    while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
    if (n == 0) return false;
    t.remove_prefix(n);
    if (part < 2) {
      if (t.empty() || t[0] != '.') return false;
      t.remove_prefix(1);
    }
  }
  return t.empty();
}

// Upper-case digits are refused, so two values that pass can be compared as plain text.
bool is_hex_lower(std::string_view s, size_t len) {
  if (s.size() != len) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string user_agent() { return "Qirova-Server/" + std::string(build::kVersion); }

// With an empty suffix the last test holds for any name, leaving the prefix and the permitted
// characters to decide.
bool PlatformAsset::matches_name(std::string_view name) const {
  return file_name_like(name) && name.starts_with(prefix) && name.ends_with(suffix);
}

PlatformAsset current_platform_asset() {
#if defined(__aarch64__)
  constexpr std::string_view arch = "arm64";
#else
  // Every target other than 64-bit ARM uses the amd64 names.
  constexpr std::string_view arch = "amd64";
#endif
  PlatformAsset pa;
  pa.manifest_key = fmt::format("server-linux-{}", arch);
  pa.prefix = fmt::format("server-qirova-linux-{}-", arch);
  pa.suffix = "";
  return pa;
}

// An unset or blank variable selects the default manifest, "off" disables the source silently, an
// unusable address disables it with a warning, and a good address replaces the default one.
UpdateSource resolve_update_manifest_source() {
  const char* env = std::getenv("QIRO_UPDATE_MANIFEST_URL");
  std::string_view v = trim_ws(env ? env : "");
  UpdateSource s;
  if (v.empty()) {
    s.enabled = true;
    s.manifest_url = default_manifest_url();
    s.release_origins = {endpoints().release_origin};
    return s;
  }
  if (lower(v) == "off") return s;
  std::string reason;
  // The tests stop at the first failure, which becomes the reason in the warning. Parsing must
  // come first, because the later tests read the parsed address.
  auto u = boost::urls::parse_uri(v);
  if (!u) reason = "not parseable";
  else if (lower(u->scheme()) != "https") reason = "scheme is not https";
  else if (!u->has_authority() || u->encoded_host().empty()) reason = "no host";
  else if (u->has_userinfo()) reason = "contains credentials";
  else if (u->has_fragment()) reason = "contains a fragment";
  if (!reason.empty()) {
    s.warning = fmt::format(
        "QIRO_UPDATE_MANIFEST_URL is not an absolute https URL without credentials or a fragment ({}) \u2014 R2 "
        "disabled, updates use GitHub only",
        reason);
    // The source is still disabled at this point. A mistyped setting does not fall back to the
    // default manifest.
    return s;
  }
  s.enabled = true;
  s.manifest_url = std::string(v);
  s.release_origins = {endpoints().release_origin};
  // Only host and port are kept from the setting, in lower case, since origins are compared as
  // exact text. The default origin stays first, so a custom manifest may still point to files
  // there, and the same origin is not added twice.
  std::string second = "https://" + lower(u->encoded_host_and_port());
  if (second != s.release_origins[0]) s.release_origins.push_back(second);
  return s;
}

Result<std::optional<ManifestChannel>> parse_manifest_entry(std::string_view raw, std::string_view channel,
                                                            const std::vector<std::string>& origins,
                                                            const PlatformAsset& pa) {
  // Empty text is not valid JSON, so it has to be caught before parsing to count as "no channel"
  // and not as an error.
  if (trim_ws(raw).empty() || trim_ws(raw) == "null") return std::optional<ManifestChannel>();
  auto v = parse_json(raw);
  if (!v) return fail("entry is malformed: " + v.error().message);
  // The result holds its own copies of the strings, so it stays valid after the parsed document
  // goes out of scope.
  return entry_from_value(&*v, channel, origins, pa);
}

Result<UpdateManifest> parse_update_manifest(std::string_view body, const std::vector<std::string>& origins,
                                             const PlatformAsset& pa) {
  auto v = parse_json(body);
  if (!v) return fail("manifest is not valid JSON: " + v.error().message);
  if (!v->is_object()) return fail("manifest is not valid JSON: the document is not an object");
  const auto& o = v->get_object();
  // A schema of the wrong type is reported as a decoding failure, while a missing schema or
  // another number is reported further down as an unsupported one.
  auto schema = int_member(o, "schema");
  if (!schema) return fail("manifest is not valid JSON: " + schema.error().message);
  auto channels = object_member(o, "channels");
  if (!channels) return fail("manifest is not valid JSON: " + channels.error().message);
  if (!*schema || **schema != 1) return fail("manifest schema is not 1");
  if (!*channels) return fail("manifest has no channels object");
  UpdateManifest m;
  // An absent or null channel is accepted and stays empty. A channel that is present but wrong
  // fails the whole manifest, even if the other one is good.
  auto stable = entry_from_value(member(**channels, "stable"), "stable", origins, pa);
  if (!stable) return fail("channels.stable: " + stable.error().message);
  auto pre = entry_from_value(member(**channels, "pre"), "pre", origins, pa);
  if (!pre) return fail("channels.pre: " + pre.error().message);
  m.stable = std::move(*stable);
  m.pre = std::move(*pre);
  return m;
}

std::optional<std::string> r2_asset_build(std::string_view url, const std::vector<std::string>& origins,
                                          std::string_view tag, std::string_view name) {
  for (const auto& origin : origins) {
    std::string head = origin + "/v/" + std::string(tag) + "/";
    std::string tail = "/" + std::string(name);
    // The exact length leaves room for 12 characters between head and tail and prevents the two
    // from overlapping. With a 20-character origin and the tag V1.2.3, the head is 30 characters
    // long and the build sits at offsets 30 to 41.
    if (url.size() != head.size() + 12 + tail.size()) continue;
    if (!url.starts_with(head) || !url.ends_with(tail)) continue;
    std::string_view build = url.substr(head.size(), 12);
    if (is_hex_lower(build, 12)) return std::string(build);
  }
  return std::nullopt;
}

std::optional<std::string> classify_download_url(std::string_view url, const std::string& tag,
                                                 const std::string& name, const std::vector<std::string>& origins) {
  // Both classes rest on a match of the full address, so an added query or a different tag or name
  // gives nullopt.
  if (url == code_host_download_url(tag, name)) return "github";
  if (r2_asset_build(url, origins, tag, name)) return "r2";
  return std::nullopt;
}

Status validate_download_target(std::string_view tag, std::string_view name, const PlatformAsset& pa) {
  // Tag and name are both limited to file-name characters, so neither can bring a slash or a
  // percent sign into a path. They are quoted as JSON in the message, which escapes control
  // characters.
  if (!file_name_like(tag)) return fail(fmt::format("tag {} is not a release tag", json_quoted(tag)));
  if (!pa.matches_name(name))
    return fail(fmt::format("asset {} is not this platform's server binary ({}\u2026{})", json_quoted(name), pa.prefix,
                            pa.suffix));
  return {};
}

bool redirect_allowed(std::string_view target, const std::vector<std::string>& origins) {
  auto u = boost::urls::parse_uri(target);
  if (!u || lower(u->scheme()) != "https" || u->has_userinfo()) return false;
  // The port remains part of the compared text, so a listed host on an unlisted port does not
  // match. Only the target is put in lower case here, so the origins and configured hosts must
  // already be.
  std::string hp = lower(u->encoded_host_and_port());
  for (const auto& o : origins)
    if ("https://" + hp == o) return true;
  const Endpoints& e = endpoints();
  if (!e.web_host.empty() && hp == e.web_host) return true;
  if (!e.api_host.empty() && hp == e.api_host) return true;
  // The added dot demands a true subdomain: the bare domain fails, as does a longer name that
  // merely ends in the same letters. Without the empty check, an unset domain would match any host
  // ending in a dot.
  return !e.download_domain.empty() && hp.ends_with("." + e.download_domain);
}

Status check_redirect(const std::string& target, int requests_so_far, const std::vector<std::string>& origins) {
  // A count of 9 may still go on and 10 is refused, even if the target itself would be allowed.
  if (requests_so_far >= 10) return fail("stopped after 10 redirects");
  if (redirect_allowed(target, origins)) return {};
  auto u = boost::urls::parse_uri(target);
  std::string scheme = u ? std::string(u->scheme()) : "";
  // An address that cannot be parsed is shown whole in place of the host. Otherwise the message
  // names only scheme, host and port, leaving out path and query.
  std::string host = u ? std::string(u->encoded_host_and_port()) : std::string(target);
  return fail(fmt::format("refusing update redirect to {}://{}", scheme, host));
}

Result<UpdateManifest> fetch_update_manifest(const UpdateSource& src, const PlatformAsset& pa,
                                             std::chrono::milliseconds timeout) {
  if (!src.enabled) return fail("R2 manifest disabled");
  outbound::Request req;
  req.url = src.manifest_url;
  req.headers = {{"User-Agent", user_agent()}};
  req.timeout = timeout;
  req.max_body = kManifestLimit;
  // The redirect callback gets its own copy of the origins, so it does not depend on the lifetime
  // of the source passed in.
  auto origins = src.release_origins;
  req.redirect_check = [origins](const std::string& t, int n) { return check_redirect(t, n, origins); };
  auto r = outbound::perform(req);
  if (!r) {
    const std::string& code = r.error().code;
    if (code == "network") return fail("manifest request failed: " + r.error().message);
    if (code == "timeout") return fail("manifest request failed: timed out");
    return fail("manifest request failed");
  }
  if (r->status != 200) return fail(fmt::format("manifest returned HTTP {}", r->status));
  // Tested before parsing, so an oversized manifest is reported as such and not as broken JSON.
  if (r->truncated) return fail("manifest exceeds 1 MiB");
  return parse_update_manifest(r->body, src.release_origins, pa);
}

}  // namespace qirova::update
