/*
 * Tests the life of the JWT signing secret: judging its strength, generating a new one, writing it
 * to a .env file with a marker line, reading that marker back and telling where a secret came
 * from. The marker holds an origin and a fingerprint, and the origin counts only while the
 * fingerprint matches the current secret. The last test runs the whole path through process
 * environment and file, with stages that build on each other's state. File contents are compared
 * byte for byte, and permissions are checked after writes.
 */
#include "config/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/crypto.h"
#include "config/dotenv.h"
#include "testutil/process.h"

using namespace qirova;
using config::SecretOrigin;
using qirova::testutil::ScopedEnv;
using qirova::testutil::TempDir;

namespace {

// Long enough and free of the listed words, so it passes every check of secret_weakness.
const std::string kStrong = "S3cure-Random-Value_0123456789abcdefXYZ";  // 39 characters

// The mode is set afterwards with chmod because the mode of a file made by ofstream depends on the
// umask.
void write(const std::filesystem::path& p, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

// The struct starts zeroed, so a file that cannot be examined reads as mode 0 and fails the
// comparisons.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(SecretWeakness, Table) {
  ScopedEnv env;
  env.unset("DEV_JWT_SECRET");
  struct Case {
    std::string secret, reason;
  };
  // The rows also fix the order of the checks: "tmp-hmac-value" and "password" are both shorter
  // than 32 characters, yet report dev_default and blacklist, so length comes last. Listed words
  // match in any case, with blanks around them and inside longer text.
  const std::vector<Case> cases = {
      {"", "empty"},
      {"tmp-hmac-value", "dev_default"},
      {"password", "blacklist"},
      {"  PassWord \t", "blacklist"},
      {"this-is-a-long-value-that-says-CHANGE_ME-please-ok", "blacklist"},
      {"a-much-longer-Placeholder-text-for-the-signing-key", "blacklist"},
      {std::string(31, 'k'), "too_short"},
      {std::string(31, 'k') + " ", ""},  // blanks count towards the length
      {std::string(32, 'k'), ""},
      {kStrong, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    EXPECT_EQ(config::secret_weakness(c.secret), c.reason);
  }
  // DEV_JWT_SECRET replaces the built-in development value instead of adding to it. The new value
  // has 42 characters and would pass on length, while the former default now fails only for being
  // too short.
  env.set("DEV_JWT_SECRET", "local-dev-signing-value-not-for-production");
  EXPECT_EQ(config::secret_weakness("local-dev-signing-value-not-for-production"), "dev_default");
  EXPECT_EQ(config::secret_weakness("tmp-hmac-value"), "too_short");
}

TEST(SecretHelpers, GeneratedSecretAndFingerprint) {
  auto a = config::generate_jwt_secret();
  auto b = config::generate_jwt_secret();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 48u);
  EXPECT_NE(*a, *b);
  // None of these characters needs quoting in a .env line.
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(config::secret_weakness(*a), "");
  // The fingerprint is the first 12 hex digits of the SHA-256, so the marker can identify a secret
  // without containing it.
  EXPECT_EQ(config::secret_fingerprint("abc"), crypto::sha256_hex("abc").substr(0, 12));
  EXPECT_EQ(config::secret_marker_line("auto_rotated", "abc"),
            "# qiro-secret-origin: auto_rotated " + crypto::sha256_hex("abc").substr(0, 12));
}

TEST(WriteSecret, ReplacesInPlaceKeepingCrlfAndMissingFinalNewline) {
  TempDir d;
  auto p = d / ".env";
  // Only lines that start with JWT_SECRET=, after optional blanks, count as the secret. The first
  // is replaced by marker and new value, the later one is dropped, and the old marker goes too.
  // The commented, exported and spaced forms stay untouched.
  write(p,
        "PORT=8080\r\n# qiro-secret-origin: auto_generated 0123456789ab\r\n  JWT_SECRET=old\r\n"
        "# JWT_SECRET=commented\r\nexport JWT_SECRET=x\r\nJWT_SECRET =spaced\r\nJWT_SECRET=again\r\nTAIL=1",
        0644);
  ASSERT_TRUE(config::write_secret(p.string(), "NEWSECRET", "auto_rotated"));
  const std::string m = config::secret_marker_line("auto_rotated", "NEWSECRET");
  // The new lines take over the CRLF ending of the file, and TAIL=1 still ends without a newline.
  EXPECT_EQ(testutil::read_file(p), "PORT=8080\r\n" + m + "\r\nJWT_SECRET=NEWSECRET\r\n# JWT_SECRET=commented\r\n"
                                    "export JWT_SECRET=x\r\nJWT_SECRET =spaced\r\nTAIL=1");
  EXPECT_EQ(mode_of(p), 0600u);
}

TEST(WriteSecret, AppendsWhenNoSecretLineAndCreatesMissingFile) {
  TempDir d;
  write(d / "a.env", "PORT=1\n", 0640);
  ASSERT_TRUE(config::write_secret((d / "a.env").string(), "S", "auto_rotated"));
  EXPECT_EQ(testutil::read_file(d / "a.env"),
            "PORT=1\n" + config::secret_marker_line("auto_rotated", "S") + "\nJWT_SECRET=S\n");
  // The file started as 0640: writing a secret narrows the mode to the owner alone.
  EXPECT_EQ(mode_of(d / "a.env"), 0600u);

  ASSERT_TRUE(config::write_secret((d / "new.env").string(), "S", "auto_rotated"));
  EXPECT_EQ(testutil::read_file(d / "new.env"), config::secret_marker_line("auto_rotated", "S") + "\nJWT_SECRET=S\n");
  EXPECT_EQ(mode_of(d / "new.env"), 0600u);

  // A missing file is created, but a missing folder is not, so this has to fail.
  EXPECT_FALSE(config::write_secret((d / "no-such-dir/x.env").string(), "S", "auto_rotated"));
}

TEST(ReadSecretMarker, FirstMarkerWins) {
  TempDir d;
  // The first line has no blank after # and is no marker. The second is accepted despite its
  // indentation, repeated blanks and tab, and its extra word is ignored; the third comes too late.
  write(d / ".env", "#qiro-secret-origin: x y\n  # qiro-secret-origin:   auto_rotated\tabcdef123456  extra\n"
                    "# qiro-secret-origin: auto_generated 000000000000\n");
  auto m = config::read_secret_marker((d / ".env").string());
  EXPECT_EQ(m.origin, "auto_rotated");
  EXPECT_EQ(m.fingerprint, "abcdef123456");
  write(d / "short.env", "# qiro-secret-origin: only\n");
  m = config::read_secret_marker((d / "short.env").string());
  EXPECT_EQ(m.origin, "only");
  EXPECT_EQ(m.fingerprint, "");
  // A missing file gives an empty marker and not an error, just like a file without one.
  m = config::read_secret_marker((d / "missing").string());
  EXPECT_TRUE(m.origin.empty() && m.fingerprint.empty());
}

TEST(ClassifySecretOrigin, Table) {
  ScopedEnv env;
  env.unset("DEV_JWT_SECRET");
  TempDir d;
  const std::string gen = config::secret_marker_line("auto_generated", kStrong);
  const std::string rot = config::secret_marker_line("auto_rotated", kStrong);
  write(d / "gen.env", gen + "\nJWT_SECRET=" + kStrong + "\n");
  write(d / "rot.env", rot + "\nJWT_SECRET=" + kStrong + "\n");
  // The marker belongs to another secret, so its fingerprint does not fit kStrong and the value
  // must count as set by the user.
  write(d / "other.env", config::secret_marker_line("auto_generated", "different") + "\n");
  struct Case {
    std::string file, secret;
    bool rotated;
    std::string reason;
    SecretOrigin want;
  };
  // Rotation in this run wins over the reason and over the marker in the file. Without it, a weak
  // value is DevDefault even beside an auto_generated marker, and the second row shows that the
  // value itself is judged when no reason is given. Only a strong secret is looked up in the
  // marker.
  const std::vector<Case> cases = {
      {"gen.env", "", false, "empty", SecretOrigin::DevDefault},
      {"gen.env", "tmp-hmac-value", false, "", SecretOrigin::DevDefault},
      {"gen.env", "short", false, "too_short", SecretOrigin::DevDefault},
      {"gen.env", kStrong, true, "too_short", SecretOrigin::AutoRotated},
      {"gen.env", kStrong, false, "", SecretOrigin::AutoGenerated},
      {"rot.env", kStrong, false, "", SecretOrigin::AutoRotated},
      {"other.env", kStrong, false, "", SecretOrigin::UserSet},
      {"missing.env", kStrong, false, "", SecretOrigin::UserSet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.secret);
    EXPECT_EQ(config::classify_secret_origin((d / c.file).string(), c.secret, c.rotated, c.reason), c.want);
  }
  EXPECT_EQ(config::secret_origin_name(SecretOrigin::AutoRotated), "auto_rotated");
}

// The stages share one .env path and one environment, so their order matters: the file must not
// exist until the rotation stage writes it.
TEST(ValidateAndRotateSecret, Paths) {
  TempDir d;
  ScopedEnv env;
  env.unset("ALLOW_DEV_SECRET");
  env.unset("DEV_JWT_SECRET");
  const std::string path = (d / ".env").string();

  // Strong: nothing happens.
  env.set("JWT_SECRET", kStrong);
  auto r = config::validate_and_rotate_secret(path, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->rotated);
  EXPECT_EQ(r->reason, "");

  // Weak from the process environment: refused, naming the reason and the path twice.
  env.set("JWT_SECRET", "tmp-hmac-value");
  r = config::validate_and_rotate_secret(path, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("weak JWT_SECRET (dev_default) is supplied by the process environment, not " +
                                   path + ";"),
            std::string::npos);
  EXPECT_NE(r.error().message.find("fall back to " + path), std::string::npos);
  // The refusal must come before anything is written.
  EXPECT_FALSE(std::filesystem::exists(path));

  // Allowed for development: kept. Only "true" in any case, untrimmed.
  env.set("ALLOW_DEV_SECRET", " true");
  EXPECT_FALSE(config::validate_and_rotate_secret(path, true));
  env.set("ALLOW_DEV_SECRET", "TRUE");
  r = config::validate_and_rotate_secret(path, true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->rotated);
  // The reason is still reported for a value that was allowed, so the caller can tell it from a
  // strong one.
  EXPECT_EQ(r->reason, "dev_default");
  env.unset("ALLOW_DEV_SECRET");

  // Weak from the file: rotated in place, environment updated, key recorded.
  write(path, "# qiro-secret-origin: auto_generated 111111111111\nJWT_SECRET=" + std::string(31, 'a') + "\n", 0644);
  // The environment holds the same value as the file, 31 characters and so one short of the limit.
  env.set("JWT_SECRET", std::string(31, 'a'));
  r = config::validate_and_rotate_secret(path, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->rotated);
  EXPECT_EQ(r->reason, "too_short");
  // Copied into a string, because a later change to the environment may invalidate the pointer
  // from getenv.
  const std::string fresh = std::getenv("JWT_SECRET");
  EXPECT_EQ(fresh.size(), 48u);
  EXPECT_EQ(testutil::read_file(path), config::secret_marker_line("auto_rotated", fresh) + "\nJWT_SECRET=" + fresh + "\n");
  EXPECT_EQ(mode_of(path), 0600u);
  auto keys = config::dot_env_loaded_keys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "JWT_SECRET"), keys.end());
  // Called with rotated false, as after a restart: the origin now comes from the marker alone.
  EXPECT_EQ(config::classify_secret_origin(path, fresh, false, ""), SecretOrigin::AutoRotated);

  // Unwritable target: refused, environment keeps the weak value.
  env.set("JWT_SECRET", "");
  r = config::validate_and_rotate_secret((d / "nodir/.env").string(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("persist rotated JWT secret to ", 0), 0u);
  // The environment may change only after the file was written; otherwise the process would sign
  // with a secret that is lost at the next start.
  EXPECT_STREQ(std::getenv("JWT_SECRET"), "");
}
