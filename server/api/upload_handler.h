#pragma once
// POST /upload: one file from a multipart form, streamed to a temporary file under
// <data>/tmp while it arrives, checked, then moved into the uploads directory under
// a new random name with its provenance row.
#include <string>

#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

struct UploadDeps {
  db::Db* db = nullptr;
  std::string upload_dir;  // <data>/uploads
  std::string tmp_dir;     // <data>/tmp (never inside uploads/)
};

http::HandlerFn UploadHandler(UploadDeps deps);
// Registers POST /upload with a streamed body on the signed-in group.
void register_upload_routes(http::Group& signed_in, const UploadDeps& deps);

// Creates <data>/tmp with mode 0700 and removes whatever an earlier run left in it.
Status PrepareUploadTempDir(const std::string& dir);

}  // namespace qirova::api
