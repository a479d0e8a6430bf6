#pragma once
// POST /io-apps/upload: an administrator installs or replaces an app from one ZIP
// archive. The archive is streamed to <data>/tmp, checked as a whole before any
// file is written, unpacked into a staging folder and swapped into place by the
// app manager; every refusal is a 400 {"error": text} the uploader can act on.
#include <string>

#include "db/sqlite.h"
#include "http/router.h"
#include "io/manager.h"

namespace qirova::api {

struct IOUploadDeps {
  io::Manager* mgr = nullptr;
  db::Db* db = nullptr;
  std::string tmp_dir;  // <data>/tmp
};

// Registers the route (with its streamed body) on a group that already carries the gate.
void register_io_app_upload_route(http::Group& g, http::HandlerFn gate, const IOUploadDeps& deps);

// The text rules of an uploaded manifest's name and version: at most `max` code
// points (an invalid byte counts as one), no control or invisible format character.
bool validManifestText(std::string_view s, size_t max);

}  // namespace qirova::api
