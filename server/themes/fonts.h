#pragma once
// Custom web fonts: upload (manage_expressions), the public list and style sheets,
// and deletion. Files live in uploads/fonts/<id>/<index><ext>.
#include <string>
#include <string_view>

#include <vector>

#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::themes {

struct FontDeps {
  db::Db* db = nullptr;
  std::string upload_dir;
  std::string tmp_dir;
};

// GET /fonts and /fonts/:id/css (public).
void register_public_font_routes(http::Group& pub, const FontDeps& deps);
// POST /fonts (streamed multipart) and DELETE /fonts/:id, behind manage_expressions.
void register_font_admin_routes(http::Group& signed_in, const FontDeps& deps);

int detectWeightFromFilename(std::string_view name);
std::string detectStyleFromFilename(std::string_view name);

struct FontFilePath {
  int64_t weight = 400;
  std::string style, path, format;
};
bool servableFontFile(std::string_view font_id, const FontFilePath& f);
// The style sheet of a family and its entries (unservable ones left out, with a warning).
std::string fontCSS(std::string_view font_id, std::string_view family, const std::vector<FontFilePath>& files);

}  // namespace qirova::themes
