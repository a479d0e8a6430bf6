// The periodic certificate check and the helpers of the TLS set-up.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "config/tls.h"
#include "testutil/process.h"

using namespace qirova;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(TlsSetup, HelpersSplitAndMatch) {
  // The blank piece and the empty one both vanish: five pieces between the commas leave three
  // names, each without its spaces.
  EXPECT_EQ(config::splitAndTrim(" a, ,b ,, c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(config::splitAndTrim("").empty());
  // The match runs one way. Extra names in the certificate are fine, but a single wanted name it
  // lacks fails the whole match, as "c" does below although "a" is there.
  EXPECT_TRUE(config::domainsMatch({"localhost", "a", "b"}, {"b"}));
  EXPECT_TRUE(config::domainsMatch({"localhost"}, {}));
  EXPECT_FALSE(config::domainsMatch({"localhost", "a"}, {"a", "c"}));
  auto ips = config::getLocalIPs();
  // Fatal on purpose, since the two lines below index into the vector.
  ASSERT_GE(ips.size(), 2u);
  EXPECT_EQ(ips[0], "127.0.0.1");
  EXPECT_EQ(ips[1], "::1");
}

TEST(TlsSetup, PeriodicCheckRenewsSelfSignedAndReloadsSuppliedFiles) {
  testutil::TempDir dir;
  std::string crt = (dir / "qiro.crt").string(), key = (dir / "qiro.key").string();
  auto pair = config::generateSelfSigned(crt, key, {"a.test"});
  ASSERT_TRUE(pair) << pair.error().message;
  auto info = config::inspect_certificate(pair->chain_pem);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->dns, (std::vector<std::string>{"localhost", "a.test"}));

  config::TLSSetup s;
  s.mode = config::TLSMode::Files;
  s.cert = *pair;
  s.cert_path = crt;
  s.key_path = key;
  s.domains = {"a.test"};
  // The check takes the time as an argument, so the test can ask about today and about 23 hours
  // before not_after without waiting.
  auto now = std::chrono::system_clock::now();
  EXPECT_FALSE(config::RecheckCertificate(s, now));  // valid for a year
  // A day before its end the check writes and returns a new pair.
  auto renewed = config::RecheckCertificate(s, info->not_after - 23h);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->chain_pem, pair->chain_pem);
  // The renewed chain has to reach the disk as well as the caller. The supplied-file steps below
  // start from these renewed files.
  EXPECT_EQ(testutil::read_file(crt), renewed->chain_pem);

  // Supplied files: nothing changed, then a new valid pair, then a broken one.
  config::TLSSetup m = s;
  m.manual_cert = true;
  // The recorded times must be those of the files just renewed, otherwise the first check would
  // see a change that nobody made.
  m.cert_mtime = fs::last_write_time(crt);
  m.key_mtime = fs::last_write_time(key);
  EXPECT_FALSE(config::RecheckCertificate(m, now));
  std::string crt2 = (dir / "other.crt").string(), key2 = (dir / "other.key").string();
  auto other = config::generateSelfSigned(crt2, key2, {});
  ASSERT_TRUE(other);
  fs::copy_file(crt2, crt, fs::copy_options::overwrite_existing);
  fs::copy_file(key2, key, fs::copy_options::overwrite_existing);
  // Pushed two seconds ahead so the change shows even if the copy got the same timestamp as the
  // file it replaced.
  fs::last_write_time(crt, fs::last_write_time(crt) + 2s);
  auto reloaded = config::RecheckCertificate(m, now);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->chain_pem, other->chain_pem);
  // The temporary stream closes at the end of this statement, so the write is finished before the
  // next line sets the time. In the other order the write would overwrite that time.
  std::ofstream(key, std::ios::trunc) << "not a key";
  fs::last_write_time(key, fs::last_write_time(key) + 4s);
  EXPECT_FALSE(config::RecheckCertificate(m, now));  // logged, the current pair stays
  // The test never assigns m.cert, so this also shows that the successful reload stored the new
  // pair in the setup besides returning it.
  EXPECT_EQ(m.cert.chain_pem, other->chain_pem);
}

TEST(TlsSetup, KeyPairsMustMatch) {
  testutil::TempDir dir;
  auto a = config::generateSelfSigned((dir / "a.crt").string(), (dir / "a.key").string(), {});
  auto b = config::generateSelfSigned((dir / "b.crt").string(), (dir / "b.key").string(), {});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(config::load_key_pair((dir / "a.crt").string(), (dir / "a.key").string()));
  // Each file is valid on its own, so the refusal can only come from comparing the key with the
  // certificate.
  auto bad = config::load_key_pair((dir / "a.crt").string(), (dir / "b.key").string());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("does not match"), std::string::npos);
  EXPECT_FALSE(config::load_key_pair((dir / "none.crt").string(), (dir / "a.key").string()));
}
