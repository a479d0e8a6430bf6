#pragma once
// REST adapters of hosted pages (the operations live in server/pages): the
// administration routes under /admin/pages (manage_content).
#include <string>

#include "db/sqlite.h"
#include "http/router.h"
#include "pages/views.h"

namespace qirova::api {

struct PageRouteDeps {
  db::Db* db = nullptr;
  std::string pages_dir;   // resolved <data>/qiroPages
  std::string tmp_dir;     // <data>/tmp
  std::string upload_dir;  // <data>/uploads
  pages::PageViewBuffer* views = nullptr;  // may be unset (no counting)
};

void register_page_admin_routes(http::Group& api, const PageRouteDeps& deps);

}  // namespace qirova::api
