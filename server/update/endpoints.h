#pragma once
// Where releases come from: the build's endpoints, or the test allowance
// QIRO_TEST_RELEASE_ORIGIN that points all of them at one loopback origin.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qirova::update {

struct Endpoints {
  std::string release_origin;   // "https://host[:port]", no path
  std::string repo_web;         // release repository web address
  std::string api_origin;       // code-host API origin
  std::string repo;             // "owner/name"
  std::string web_host;         // host[:port] of repo_web, lower case
  std::string api_host;         // host[:port] of api_origin, lower case
  std::string download_domain;  // code-host download-content domain
  bool test_origin = false;     // from QIRO_TEST_RELEASE_ORIGIN
};

// The endpoints in force (the build's until configure_from_env replaced them).
const Endpoints& endpoints();
std::string default_manifest_url();
// <repo_web>/releases/download/<tag>/<name>
std::string code_host_download_url(const std::string& tag, const std::string& name);
std::string code_host_release_page(const std::string& tag);
std::string code_host_releases_list();

// Raw 32-byte Ed25519 keys that sign releases: the build's keys, plus the test
// key when a test origin is set (files come only from that origin then).
const std::vector<std::string>& release_keys();

// Whether this build can update itself: it names a release origin and at least one
// signing key (or the test origin is in force). Without them every release check
// would only reach a placeholder host or fetch files nothing can verify.
bool self_update_configured();
inline constexpr std::string_view kNotConfiguredMessage = "self-update is not configured in this build";

// Reads QIRO_TEST_RELEASE_ORIGIN and QIRO_TEST_RELEASE_PUBKEY once at start. A
// malformed value is an error naming it; a set one is warned about. apply=false only
// checks them (nothing set, nothing logged).
Status configure_from_env(bool apply = true);

// For unit tests: replace the endpoints and keys.
void set_endpoints_for_test(Endpoints e, std::vector<std::string> keys);

}  // namespace qirova::update
