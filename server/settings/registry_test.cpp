/*
 * Checks the key tables through the public functions: fallback permissions, read access for
 * different holders, and masking. Holders are built in memory, so no database is needed.
 */
#include "settings/registry.h"

#include <gtest/gtest.h>

namespace qirova::settings {
namespace {

// Sets the owner flag apart from the keys, so a test can have an owner who holds no permission by
// name.
perm::Resolved holding(std::initializer_list<const char*> keys, bool owner = false) {
  perm::Resolved r;
  r.is_owner = owner;
  for (auto k : keys) r.keys[k] = true;
  return r;
}

TEST(SettingsRegistry, PermissionOfEveryKindOfKey) {
  EXPECT_EQ(SettingKeyPermission("registration_mode"), "manage_security");
  EXPECT_EQ(SettingKeyPermission("ai_bash_mode"), "administrator");
  EXPECT_EQ(SettingKeyPermission("email_pass"), "manage_server");   // read-only: not writable here
  EXPECT_EQ(SettingKeyPermission("no_such_key"), "manage_server");
  EXPECT_FALSE(IsWritableSetting("email_pass"));
}

TEST(SettingsRegistry, ReadRules) {
  auto ai = holding({"manage_ai"});
  EXPECT_TRUE(CanReadSetting(ai, "ai_model"));
  EXPECT_TRUE(CanReadSetting(ai, "ai_disabled_tools"));
  // The ai_ prefix grants nothing; this key's table entry asks for administrator.
  EXPECT_FALSE(CanReadSetting(ai, "ai_bash_mode"));
  EXPECT_FALSE(CanReadSetting(ai, "email_provider"));
  auto nobody = holding({});
  EXPECT_TRUE(CanReadSetting(nobody, "server_name"));
  EXPECT_FALSE(CanReadSetting(nobody, "instance_id"));
  auto owner = holding({}, true);
  EXPECT_TRUE(CanReadSetting(owner, "instance_id"));
  // first_boot_at is in no table, so even the owner is refused.
  EXPECT_FALSE(CanReadSetting(owner, "first_boot_at"));
  // Only the right to read is tested here; masking the value is a separate step.
  EXPECT_TRUE(CanReadSetting(holding({"administrator"}), "turn_shared_secret"));
}

TEST(SettingsRegistry, Masks) {
  EXPECT_EQ(MaskSettingKeyValue("ai_api_key", ""), "");
  // A one-character value gives the full eight-character mask.
  EXPECT_EQ(MaskSettingKeyValue("ai_api_key", "k"), "********");
  EXPECT_EQ(MaskSettingKeyValue("server_name", "k"), "k");
  EXPECT_EQ(FileSettingPurposes("login_banner", true), (std::vector<std::string>{"login_banner", "banner"}));
  EXPECT_TRUE(FileSettingPurposes("server_name", true).empty());
}

}  // namespace
}  // namespace qirova::settings
