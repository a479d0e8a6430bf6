/*
 * Seals stored plain-text secrets key by key, taking the keys from the registry's secret list.
 */
#include "settings/secrets.h"

#include "common/log.h"
#include "db/schema_accounts.h"
#include "settings/registry.h"

namespace qirova::settings {

void SealPlainSecretSettings(db::Querier& q, config::SecretBox& box) {
  for (std::string_view key : SecretSettingKeys()) {
    // The key goes into the seal, so a sealed value opens only under its own key.
    auto r = db::seal_setting_in_place(q, key, [&](std::string_view plain) { return box.seal(key, plain); });
    // Records name the key, never its value, and a failure does not stop the remaining keys.
    if (r == db::SealInPlace::Sealed) log::info("[settings] sealed a stored secret", {{"key", boost::json::value(key)}});
    else if (r != db::SealInPlace::Nothing)
      log::error("[settings] cannot seal a stored secret; it stays as it is", {{"key", boost::json::value(key)}});
  }
}

}  // namespace qirova::settings
