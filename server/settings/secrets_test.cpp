// Start-up sealing of plain-text secret settings, on a real SQLite file and key file.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/schema_accounts.h"
#include "settings/registry.h"
#include "settings/secrets.h"

using namespace qirova;

// One pass over rows in different states: plain, empty, already sealed and not secret.
// ai_openrouter_key gets no row, so a missing secret is covered too.
TEST(SealPlainSecretSettings, SealsEveryPlainSecretInPlaceAndNothingElse) {
  auto dir = std::filesystem::temp_directory_path() / ("qirova-secrets-" + std::to_string(::getpid()));
  // A failed ASSERT returns before the removal at the end, so a folder left under the same process
  // id is cleared first.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto d = db::Db::open((dir / "t.db").string());
  ASSERT_TRUE(d);
  db::Db& db = **d;
  ASSERT_TRUE(db.exec_script("CREATE TABLE server_settings (\"key\" TEXT PRIMARY KEY, value TEXT, updated_at DATETIME)"));
  config::SecretBox box((dir / "secret.key").string());
  // Sealed beforehand under its own key, to show later that the pass does not seal it a second
  // time.
  auto already = box.seal("ai_openai_key", "sk-sealed");
  ASSERT_TRUE(already);
  for (auto [k, v] : std::initializer_list<std::pair<std::string_view, std::string>>{
           {"email_pass", "smtp-pass"}, {"turn_shared_secret", "turn-plain"}, {"ai_api_key", "sk-plain"},
           {"ai_gemini_key", ""}, {"ai_openai_key", *already}, {"server_name", "not a secret"}})
    ASSERT_TRUE(db::put_server_setting(db, k, v));

  settings::SealPlainSecretSettings(db, box);

  // Dereferences the result and then the optional text without a check, so it may be asked only
  // for keys that were inserted above.
  auto stored = [&](std::string_view k) { return **db.scalar_text("SELECT value FROM server_settings WHERE \"key\" = ?", k); };
  for (auto [k, plain] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"email_pass", "smtp-pass"}, {"turn_shared_secret", "turn-plain"}, {"ai_api_key", "sk-plain"},
           {"ai_openai_key", "sk-sealed"}}) {
    const std::string s = stored(k);
    EXPECT_TRUE(s.starts_with("sealed:v1:")) << k;
    // The prefix alone would not prove sealing; the plain text must also be absent from what is
    // stored.
    EXPECT_EQ(s.find(plain), std::string::npos) << k;
    auto opened = box.open_stored(k, s);
    ASSERT_TRUE(opened) << k;
    EXPECT_EQ(*opened, plain) << k;
  }
  EXPECT_EQ(stored("ai_openai_key"), *already) << "a sealed value is left as it was";
  // An empty secret stays empty instead of becoming a sealed empty string.
  EXPECT_EQ(stored("ai_gemini_key"), "");
  EXPECT_EQ(stored("server_name"), "not a secret");
  // The opener: plain text from older data passes, a value sealed for another key does not open.
  EXPECT_EQ(*box.open_stored("email_pass", "older-plain"), "older-plain");
  EXPECT_FALSE(box.open_stored("email_pass", *already));
  std::filesystem::remove_all(dir);
}
