#pragma once
// The app catalogue's routes: public list, manifest and translations under /api,
// the app files under /io-app-assets at the root, and the gated changes (reload,
// reset, reset-all, delete). Their refusals are {"error": text}.
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "http/router.h"
#include "io/manager.h"

namespace qirova::api {

void register_io_app_public_routes(http::Group& pub, io::Manager& mgr);
void register_io_app_asset_routes(http::Group& root, io::Manager& mgr);
// The gated changes, the archive upload among them (its temporary files in `tmp_dir`).
void register_io_app_admin_routes(http::Group& signed_in, io::Manager& mgr, db::Db& db, const std::string& tmp_dir);

// The Content-Type of an app file by its extension; application/octet-stream otherwise.
std::string ioContentType(std::string_view file_name);
// Every answer under /io-app-assets carries these (the app runs as an opaque origin).
void setAppAssetHeaders(http::Ctx& ctx);

}  // namespace qirova::api
