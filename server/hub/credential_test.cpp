// Rotation with the expected-key test, the one-minute cache with its generation
// guard, and the card's counts, over a real database file.
#include <gtest/gtest.h>

#include "db/migrate.h"
#include "db/schema.h"
#include "db/test_fixture.h"
#include "hub/card.h"
#include "hub/keys.h"

using namespace qirova;
using namespace qirova::hub;
using namespace std::chrono_literals;

namespace {

class Credentials : public ::testing::Test {
 protected:
  std::filesystem::path dir = db::testing::fresh_dir("hub");
  std::unique_ptr<db::Db> db;
  void SetUp() override {
    auto d = db::Db::open((dir / "h.db").string());
    ASSERT_TRUE(d);
    db = std::move(*d);
    ASSERT_TRUE(db::migrate_tables(*db, db::schema_tables()));
    InvalidateCache();
  }
  void TearDown() override {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

TEST_F(Credentials, RotationNeedsTheExpectedKey) {
  EXPECT_EQ(RotateCredential(*db, "0123456789abcdef").error().code, kErrKeyChanged);  // no row yet
  auto first = RotateCredential(*db, "");
  ASSERT_TRUE(first);
  EXPECT_EQ(RotateCredential(*db, "").error().code, kErrKeyChanged);
  EXPECT_EQ(RotateCredential(*db, "ffffffffffffffff").error().code, kErrKeyChanged);
  ASSERT_TRUE(db->exec("UPDATE hub_credentials SET enabled = 1, description = 'kept', last_state = 'listed', "
                       "last_read_at = '2026-01-01 00:00:00+00:00'"));
  auto second = RotateCredential(*db, first->key_id);
  ASSERT_TRUE(second);
  EXPECT_NE(second->key_id, first->key_id);
  auto c = LoadCredential(*db);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->key_id, second->key_id);
  EXPECT_TRUE((*c)->enabled);
  EXPECT_EQ((*c)->description, "kept");
  EXPECT_EQ((*c)->last_state, "");
  EXPECT_FALSE((*c)->last_read_at);
  EXPECT_EQ(rotateFrom(*db, "short", second->key_id).error().message, "hub: \u91d1\u9470\u539f\u6587\u5fc5\u9808\u662f 32 bytes");
}

TEST_F(Credentials, RowWithoutKeyIsNotConfiguredAndTakesAFirstKey) {
  ASSERT_TRUE(db->exec("INSERT INTO hub_credentials (id, key_id, enabled, show_members, show_online) VALUES (1, '', 1, 1, 0)"));
  auto c = LoadCredential(*db);
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
  EXPECT_TRUE(RotateCredential(*db, ""));
}

TEST_F(Credentials, CacheKeepsSixtySecondsAndInvalidationWins) {
  auto t0 = time::now();
  auto none = cachedCredential(*db, t0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Written behind the cache's back: still "none" within the minute, fresh after it.
  ASSERT_TRUE(rotateFrom(*db, std::string(32, 'a'), ""));  // drops the cache itself
  EXPECT_TRUE(*cachedCredential(*db, t0));
  ASSERT_TRUE(db->exec("UPDATE hub_credentials SET description = 'later'"));
  EXPECT_EQ((*cachedCredential(*db, t0 + 59s))->description, "");
  EXPECT_EQ((*cachedCredential(*db, t0 + 60s))->description, "later");
  EXPECT_EQ((*cachedCredential(*db, t0 - 1s))->description, "later");  // a future fill time is stale

  // A card built across an invalidation is answered but not kept.
  int builds = 0;
  auto build = [&]() -> Result<Server> {
    ++builds;
    if (builds == 1) InvalidateCache();
    return Server{.name = "n" + std::to_string(builds)};
  };
  EXPECT_EQ((*cachedServer(t0, build))->name, "n1");
  EXPECT_EQ((*cachedServer(t0, build))->name, "n2");
  EXPECT_EQ((*cachedServer(t0, build))->name, "n2");
  uint64_t g = cacheGen();
  OnSettingWritten("theme");
  EXPECT_EQ(cacheGen(), g);
  OnSettingWritten("server_name");
  EXPECT_EQ(cacheGen(), g + 1);
  OnSettingWritten("registration_mode");
  EXPECT_EQ(cacheGen(), g + 2);
}

TEST_F(Credentials, CardCountsMembersAndOnlineUsers) {
  // Members: not bots, not banned, verified or never flagged. Online: not bots, not invisible.
  ASSERT_TRUE(db->exec_script(
      "INSERT INTO users (id, username, password_hash, role, status, verified) VALUES "
      "('m1','a','x','member','online',1), ('m2','b','x','admin','invisible',1), ('m3','c','x','member','online',0),"
      "('b1','d','x','bot','online',1);"
      "INSERT INTO users (id, username, password_hash, role, status, verified, banned_at) VALUES "
      "('x1','e','x','member','online',1,'2026-01-01');"));
  EXPECT_EQ(*CountMembers(*db), 2);
  EXPECT_EQ(*CountOnline(*db, {"m1", "m2", "m3", "b1"}), 2);
  std::vector<std::string> many;
  for (int i = 0; i < 1200; ++i) many.push_back("ghost" + std::to_string(i));
  many[0] = "m1";
  many[700] = "m3";   // second run
  many[1100] = "b1";  // third run
  EXPECT_EQ(*CountOnline(*db, many), 2);
  EXPECT_EQ(*CountOnline(*db, {}), 0);
  for (auto [stored, want] : {std::pair{"invite", "invite"}, {"Invite", "open"}, {"", "open"}, {"closed", "closed"}}) {
    ASSERT_TRUE(db::put_server_setting(*db, "registration_mode", stored));
    EXPECT_EQ(effectiveRegistrationMode(*db), want) << stored;
  }
  Credential cred;
  cred.show_members = true;
  cred.icon_path = "/uploads/hub/" + std::string(32, 'A') + ".png";
  auto card = buildServer(CardSource{.db = db.get(), .app_version = "v", .protocol = "p"}, cred);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->members, "1-4");
  EXPECT_FALSE(card->online);
  EXPECT_FALSE(card->icon_path);
  EXPECT_EQ(card->name, "");
}

}  // namespace

// The probe key is stored sealed under the data directory's key, never in clear; an older
// plain row is sealed in place; a key that no longer opens counts as none and may be replaced.
TEST_F(Credentials, ProbeKeyIsStoredSealed) {
  config::SecretBox box((dir / "secret.key").string());
  BindSecretBox(&box);
  const std::string secret(32, 's');
  auto stored = [&] { return *db->scalar_text("SELECT CAST(probe_key AS TEXT) FROM hub_credentials WHERE id = 1"); };

  auto first = rotateFrom(*db, secret, "");
  ASSERT_TRUE(first);
  ASSERT_TRUE(stored());
  EXPECT_TRUE(stored()->starts_with("sealed:v1:"));
  EXPECT_EQ(stored()->find(DeriveProbeKey(secret)), std::string::npos);
  auto c = LoadCredential(*db);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->probe_key.bytes, DeriveProbeKey(secret));

  // A plain row (older data) is sealed in place and opens to the same key.
  ASSERT_TRUE(db->exec("UPDATE hub_credentials SET probe_key = ? WHERE id = 1", db::Blob{DeriveProbeKey(secret)}));
  SealPlainProbeKey(*db, box);
  EXPECT_TRUE(stored()->starts_with("sealed:v1:"));
  c = LoadCredential(*db);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->probe_key.bytes, DeriveProbeKey(secret));
  std::string sealed = *stored();
  SealPlainProbeKey(*db, box);  // nothing more to do
  EXPECT_EQ(*stored(), sealed);

  // Under another sealing key (a restore without secret.key) it is not configured, and a first key may be made.
  config::SecretBox other((dir / "other.key").string());
  BindSecretBox(&other);
  c = LoadCredential(*db);
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
  auto again = RotateCredential(*db, "");
  EXPECT_TRUE(again) << (again ? "" : again.error().message);
  BindSecretBox(nullptr);
}
