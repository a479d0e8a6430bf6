#pragma once
// GET /api/settings (anonymous callers allowed) and PUT /api/settings (one key per
// request, under that key's own permission). Who may see and write what is the
// registry in settings/registry.h.
#include <functional>
#include <string>

#include "admin/server_settings.h"
#include "config/seal.h"
#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

struct ServerSettingsDeps {
  db::Db* db = nullptr;
  std::string jwt_secret{};
  std::string upload_dir;
  config::SecretBox* box = nullptr;  // seals the provider keys; required
  // Restarts the assistant after an `ai_` key was saved (one reload per save); unset: nothing.
  std::function<void()> ai_reload{};
};

// The operation's collaborators for these deps (the settings tool uses the same).
admin::SettingsDeps SettingsOperationDeps(const ServerSettingsDeps& deps);

// GET on the public group (it authenticates optionally itself).
void register_server_settings_read_route(http::Group& pub, const ServerSettingsDeps& deps);
// PUT on the signed-in, consent-gated group.
void register_server_settings_write_route(http::Group& signed_in, const ServerSettingsDeps& deps);

}  // namespace qirova::api
