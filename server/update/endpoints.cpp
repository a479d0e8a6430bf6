/*
 * Holds the addresses and public keys that the updater works with, and builds release URLs from
 * them. Values fixed at build time fill one shared object on first use, and the accessors and URL
 * builders all read that object. configure_from_env can swap its whole content for a loopback test
 * origin, which has to happen before other threads read it because the swap takes no lock.
 */
#include "update/endpoints.h"

#include <cstdlib>

#include <boost/url/parse.hpp>

#include "common/encoding.h"
#include "common/log.h"

namespace qirova::update {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// host[:port] of an https URL, lower case; "" when it is not one.
std::string https_host(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  // An unparsable URL and a scheme other than https both give "". A port stays in the result if
  // the URL spells it out.
  if (!u || lower(std::string(u->scheme())) != "https") return "";
  return lower(std::string(u->encoded_host_and_port()));
}

// Splits at commas and trims spaces: "K1, K2," gives K1 and K2, and the trailing comma adds
// nothing. A malformed item is skipped with a warning, so it does not take the good keys with it.
std::vector<std::string> split_keys(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // A raw Ed25519 public key is exactly 32 bytes.
    if (auto raw = enc::unbase64(item); raw && raw->size() == 32) out.push_back(*raw);
    else if (!item.empty()) log::warn("[update] ignoring a malformed built-in release key");
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

Endpoints build_endpoints() {
  Endpoints e;
  e.release_origin = QIRO_RELEASE_ORIGIN;
  e.repo_web = QIRO_RELEASE_REPO_WEB;
  e.api_origin = QIRO_RELEASE_API_ORIGIN;
  e.repo = QIRO_RELEASE_REPO;
  // Derived from the URLs above, so the hosts cannot drift away from them.
  e.web_host = https_host(e.repo_web);
  e.api_host = https_host(e.api_origin);
  e.download_domain = lower(QIRO_RELEASE_DOWNLOAD_DOMAIN);
  return e;
}

// Made at the first use, not at every process start: most starts never look at them.
struct Built {
  Endpoints endpoints = build_endpoints();
  std::vector<std::string> keys = split_keys(QIRO_RELEASE_PUBKEYS);
};
Built& built() {
  // C++ initialises a local static once, even when several threads get here together.
  static Built b;
  return b;
}

}  // namespace

const Endpoints& endpoints() { return built().endpoints; }
const std::vector<std::string>& release_keys() { return built().keys; }

bool self_update_configured() {
  const Built& b = built();
  // A real origin also needs at least one usable key; the test origin counts as configured without
  // one.
  return b.endpoints.test_origin || (!b.endpoints.release_origin.empty() && !b.keys.empty());
}

std::string default_manifest_url() { return built().endpoints.release_origin + "/channels/index.json"; }
std::string code_host_download_url(const std::string& tag, const std::string& name) {
  return built().endpoints.repo_web + "/releases/download/" + tag + "/" + name;
}
std::string code_host_release_page(const std::string& tag) { return built().endpoints.repo_web + "/releases/tag/" + tag; }
std::string code_host_releases_list() {
  const Endpoints& e = built().endpoints;
  // Only one page of 30 entries is requested, so releases beyond it are not considered.
  return e.api_origin + "/repos/" + e.repo + "/releases?per_page=30";
}

void set_endpoints_for_test(Endpoints e, std::vector<std::string> keys) {
  Built& b = built();
  b.endpoints = std::move(e);
  b.keys = std::move(keys);
}

Status configure_from_env(bool apply) {
  const char* origin = std::getenv("QIRO_TEST_RELEASE_ORIGIN");
  const char* key = std::getenv("QIRO_TEST_RELEASE_PUBKEY");
  // An empty variable counts as unset. A key alone is refused, since it would have no origin to
  // belong to.
  if (key && *key && !(origin && *origin))
    return fail("QIRO_TEST_RELEASE_PUBKEY", "QIRO_TEST_RELEASE_PUBKEY is set without QIRO_TEST_RELEASE_ORIGIN");
  if (!origin || !*origin) return {};
  // Only https://127.0.0.1:<port>, exactly: the allowance never points at another host.
  std::string o = origin;
  constexpr std::string_view kPrefix = "https://127.0.0.1:";
  // One to five characters may follow the prefix, and the loop below accepts digits only. That
  // bound also keeps atoi from overflowing: 70000 gets this far and then fails the range test.
  bool ok = o.starts_with(kPrefix) && o.size() > kPrefix.size() && o.size() <= kPrefix.size() + 5;
  for (size_t i = kPrefix.size(); ok && i < o.size(); ++i) ok = o[i] >= '0' && o[i] <= '9';
  if (ok) ok = std::atoi(o.c_str() + kPrefix.size()) > 0 && std::atoi(o.c_str() + kPrefix.size()) < 65536;
  if (!ok)
    return fail("QIRO_TEST_RELEASE_ORIGIN", "QIRO_TEST_RELEASE_ORIGIN must be https://127.0.0.1:<port>, got " + o);
  std::vector<std::string> keys;
  if (key && *key) {
    auto raw = enc::unbase64(key);
    if (!raw || raw->size() != 32)
      return fail("QIRO_TEST_RELEASE_PUBKEY", "QIRO_TEST_RELEASE_PUBKEY is not a base64 raw Ed25519 public key");
    keys.push_back(*raw);
  }
  // Without apply the variables are only validated and the endpoints stay as they are.
  if (!apply) return {};
  Endpoints e;
  e.release_origin = o;
  e.repo_web = o + "/test/server";
  e.api_origin = o;
  e.repo = "test/server";
  // Cuts the scheme off, leaving host and port in the form that https_host returns.
  e.web_host = e.api_host = o.substr(std::string_view("https://").size());
  e.download_domain = "";  // no separate download host on the test origin
  e.test_origin = true;
  set_endpoints_for_test(std::move(e), std::move(keys));
  log::warn("[update] QIRO_TEST_RELEASE_ORIGIN is set: every release endpoint is this origin (tests only)",
            {{"origin", boost::json::string(o)}});
  return {};
}

}  // namespace qirova::update
