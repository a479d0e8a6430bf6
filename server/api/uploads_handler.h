#pragma once
// GET and HEAD /uploads/*filepath: stored uploads to anyone who knows the name.
// Nothing outside the uploads directory is ever served, symbolic links included;
// only images, audio and fonts display inline, everything else downloads.
#include <string>
#include <string_view>

#include "http/router.h"

namespace qirova::api {

http::HandlerFn ServeUploadHandler(const std::string& dir);
void register_upload_serving(http::Group& root, const std::string& dir);

// Exposed for tests.
std::string asciiFallback(std::string_view name);
std::string rfc5987Escape(std::string_view name);
// The client's part of msg_/dm_/note_ names (after the 8 or 32 hex digits); "" otherwise.
std::string downloadNameOf(std::string_view stored);

}  // namespace qirova::api
