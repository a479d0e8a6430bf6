// make bench-update: one signed release of SIZE_MIB (default 256) MiB served by the
// loopback HTTPS fake, downloaded, hashed, signature-checked and staged in this
// process; then SHA-256 alone over the staged file; and peak RSS growth.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/json/serialize.hpp>

#include "common/encoding.h"
#include "outbound/https_client.h"
#include "testutil/fake_https.h"
#include "update/download.h"
#include "update/endpoints.h"
#include "update/signature.h"
#include "update/source.h"

using namespace qirova;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds a release of the chosen size under a local HTTPS fake, signs it with a fresh key, and
// points the updater at that origin and key through environment variables. It then times the whole
// download and a separate hash of the staged file. The hash taken of the generated file runs
// through everything: it goes into the signed text and the checksum list, and decides the exit
// code. Memory is read as the process's peak, which never falls, so growth shows only what exceeds
// the peak reached during setup.
static long max_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int main() {
  const int64_t mib = std::getenv("SIZE_MIB") ? std::atoll(std::getenv("SIZE_MIB")) : 256;
  auto fake = testutil::FakeHttps::start();
  if (!fake) return std::fprintf(stderr, "%s\n", (*fake ? "" : fake.error().message.c_str())), 1;
  auto& f = **fake;
  const std::string tag = "B9.9.9", asset = update::current_platform_asset().prefix + tag;
  const std::string rel = "test/server/releases/download/" + tag + "/";
  fs::path file = f.root() / (rel + asset);
  fs::create_directories(file.parent_path());
  {
    std::ofstream o(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int64_t i = 0; i < mib; ++i) {
      // One byte in every 64 changes with the block number, so neighbouring blocks differ while a
      // single 1 MiB buffer is reused: block 1 at offset 64 gets 65.
      for (size_t j = 0; j < block.size(); j += 64) block[j] = char(i + j);
      o.write(block.data(), std::streamsize(block.size()));
    }
  }
  auto sha = update::sha256_file(file.string());
  fs::path key = f.work_dir() / "k.pem", msg = f.work_dir() / "m", sig = f.work_dir() / "s";
  testutil::run_program("/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", key.string()});
  // The DER form of an Ed25519 public key ends with the 32 raw key bytes, which are cut off below
  // for the updater's setting.
  auto der = testutil::run_program("/usr/bin/openssl", {"pkey", "-in", key.string(), "-pubout", "-outform", "DER"});
  { std::ofstream(msg) << update::signed_release_text(tag, asset, mib << 20, *sha); }
  // Ed25519 signs the message itself, hence -rawin. The stream that wrote the message is already
  // closed, so openssl reads it complete.
  testutil::run_program("/usr/bin/openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", key.string(), "-in", msg.string(),
                                             "-out", sig.string()});
  f.put(rel + asset + ".sig", enc::base64(testutil::read_file(sig)));
  f.put(rel + "SHA256SUMS.txt", *sha + "  " + asset + "\n");

  ::setenv("QIRO_TEST_RELEASE_ORIGIN", f.origin().c_str(), 1);
  ::setenv("QIRO_TEST_RELEASE_PUBKEY", enc::base64(der->substr(der->size() - 32)).c_str(), 1);
  ::setenv("QIRO_UPDATE_MANIFEST_URL", "off", 1);
  // Must follow the three setenv calls, or the test origin and key would not be in place yet.
  if (!update::configure_from_env()) return 1;
  (void)outbound::set_loopback_ca(testutil::read_file(f.ca_file()));

  testutil::TempDir dir;
  std::string exe = (dir.path() / "qirova").string();
  long rss0 = max_rss_kib();
  auto t0 = Clock::now();
  auto a = update::download_update({update::code_host_download_url(tag, asset), asset, tag, "", ""}, exe,
                                   [](const std::string&) {});
  double e2e = std::chrono::duration<double>(Clock::now() - t0).count();
  long rss1 = max_rss_kib();
  if (a.status != 200 || a.body.at("verified") != true) {
    std::fprintf(stderr, "download failed: %s\n", boost::json::serialize(a.body).c_str());
    return 1;
  }
  t0 = Clock::now();
  auto again = update::sha256_file(exe + ".new");
  double hash = std::chrono::duration<double>(Clock::now() - t0).count();
  // Converts MiB to decimal megabytes: 256 MiB is about 268.4 MB.
  double mb = double(mib << 20) / 1e6;
  std::printf("release: %lld MiB over loopback HTTPS (fake: Python http.server + ssl)\n", (long long)mib);
  std::printf("end to end (download, hash, signature, staging): %.2f s, %.0f MB/s\n", e2e, mb / e2e);
  std::printf("SHA-256 alone (page cache): %.2f s, %.0f MB/s\n", hash, mb / hash);
  std::printf("peak RSS growth during the download: %.1f MiB\n", double(rss1 - rss0) / 1024.0);
  return again && *again == *sha ? 0 : 1;
}
