#pragma once
// Which server settings exist for the settings routes: who may write and read each
// key, which are public, secret, length-limited or name an uploaded file. A key in
// none of these tables is internal and never leaves the server through them.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "perm/perm.h"

namespace qirova::settings {

inline constexpr std::string_view kMasked = "********";

// The permission guarding a write (and, through CanReadSetting, a read); "manage_server"
// for keys outside the writable table.
std::string_view SettingKeyPermission(std::string_view key);
bool IsWritableSetting(std::string_view key);
bool IsPublicSetting(std::string_view key);
bool IsSecretSetting(std::string_view key);
std::span<const std::string_view> SecretSettingKeys();
bool IsAnonymousSetting(std::string_view key);
bool IsThemeSetting(std::string_view key);
// The byte limit of a key, 0 when it has none.
size_t SettingMaxLength(std::string_view key);
// The upload purposes a file-valued key accepts (its own first, then older ones a
// previous file may carry); empty for keys that do not name a file.
std::vector<std::string> FileSettingPurposes(std::string_view key, bool with_extra);

bool CanReadSetting(const perm::Resolved& holder, std::string_view key);
std::string MaskSettingKey(std::string_view value);
std::string MaskSettingKeyValue(std::string_view key, std::string_view value);

// SERVER_SETTING_UPDATE {key, value} to every session that may read the key; the
// value is masked for secrets.
void BroadcastServerSettingUpdate(std::string_view key, std::string_view value);

}  // namespace qirova::settings
