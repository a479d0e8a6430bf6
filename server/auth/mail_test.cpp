// The mail settings against a real SQLite file: sealing in place at start, a value
// that no longer opens, and the one-transaction save.
#include <gtest/gtest.h>

#include "auth/mail.h"
#include "common/log_capture.h"
#include "db/migrate.h"
#include "db/schema_accounts.h"
#include "testutil/process.h"

using namespace qirova;

namespace {

class MailSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::move(*db::Db::open((dir_.path() / "t.db").string()));
    const db::Table* tables[] = {&db::ServerSetting::table()};
    ASSERT_TRUE(db::migrate_tables(*db_, tables));
  }
  std::string stored(const char* key) { return db::get_server_setting(*db_, key)->value_or("<none>"); }

  testutil::TempDir dir_;
  std::unique_ptr<db::Db> db_;
  config::SecretBox box_{(dir_.path() / "secret.key").string()};
};

TEST_F(MailSettingsTest, PlaintextFoundAtStartIsSealedInPlace) {
  ASSERT_TRUE(db::put_server_setting(*db_, "email_pass", "plain-Secret-1"));
  ASSERT_TRUE(db::put_server_setting(*db_, "email_provider", "SMTP"));
  auth::Mail mail(*db_, box_, nullptr, {});
  mail.seal_stored_password();
  EXPECT_TRUE(stored("email_pass").starts_with("sealed:v1:"));
  EXPECT_EQ(mail.settings().at("email_pass"), "plain-Secret-1");
  EXPECT_TRUE(mail.configured());
  // A second start leaves the sealed value alone.
  std::string once = stored("email_pass");
  mail.seal_stored_password();
  EXPECT_EQ(stored("email_pass"), once);
}

TEST_F(MailSettingsTest, AValueThatCannotBeOpenedReadsEmptyAndIsLoggedOnce) {
  auth::Mail mail(*db_, box_, nullptr, {});
  ASSERT_TRUE(mail.save_settings({{"email_provider", "smtp"}, {"email_pass", "p"}}, false));
  // The key file is lost: the stored value can no longer be opened.
  std::filesystem::remove(dir_.path() / "secret.key");
  config::SecretBox fresh((dir_.path() / "secret.key").string());
  auth::Mail after(*db_, fresh, nullptr, {});
  auto cap = log::LogCapture::install();
  EXPECT_EQ(after.settings().at("email_pass"), "");
  EXPECT_EQ(after.settings().at("email_pass"), "");
  auto msgs = cap->msgs();
  log::set_writer(log::stderr_writer());
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "[email] stored SMTP password cannot be unsealed; enter it again"), 1);
}

TEST_F(MailSettingsTest, SaveWritesAllKeysAndKeepsThePasswordWhenAsked) {
  auth::Mail mail(*db_, box_, nullptr, {});
  ASSERT_TRUE(mail.save_settings({{"email_provider", "smtp"}, {"email_smtp_host", "h"}, {"email_pass", "one"}}, false));
  ASSERT_TRUE(mail.save_settings({{"email_provider", "gmail"}, {"email_pass", "ignored"}}, true));
  auto s = mail.settings();
  EXPECT_EQ(s.at("email_pass"), "one");
  EXPECT_EQ(s.at("email_provider"), "gmail");
  EXPECT_EQ(s.at("email_smtp_host"), "");  // an omitted field clears its setting
  EXPECT_EQ(s.size(), 8u);
}

}  // namespace
