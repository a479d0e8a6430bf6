#pragma once
// The page administration operations: create from an archive, describe, replace the
// archive, open to the outside, list with references and views, statistics, delete.
// Transport-free: the routes under /admin/pages (api/page_admin.cpp) receive the form
// or body and call these. Inputs the transport could not read are nullopt, so the
// checks keep their order.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <vector>

#include "admin/service.h"
#include "db/schema_forum_ai.h"
#include "db/sqlite.h"
#include "pages/refs.h"
#include "pages/views.h"

namespace qirova::pages {

struct AdminDeps {
  db::Db* db = nullptr;
  std::string pages_dir;   // resolved <data>/qiroPages
  std::string upload_dir;  // <data>/uploads
  PageViewBuffer* views = nullptr;  // may be unset (no counting)
};

// 404 "Page not found", 500 "Failed to query page".
admin::Outcome<db::Page> FindPage(db::Db& db, const admin::Actor& actor, const std::string& id);

struct NewPage {
  std::string title, description, slug, thumbnail_url;  // as sent
  std::optional<std::string> archive;                      // the received archive's path; nullopt: none sent
};
// 201's body {"page", "skipped_count", "skipped_samples"}: the site extracted into a
// staging folder renamed into place, then the row (slug re-checked in its transaction).
admin::Outcome<boost::json::object> CreatePage(const AdminDeps& d, const admin::Actor& actor, const NewPage& in);

// Extracts `archive` beside the live site and swaps it in (one replacement per page at
// a time); the row's figures are written only while the page still exists.
admin::Outcome<boost::json::object> ReplacePageArchive(const AdminDeps& d, const admin::Actor& actor,
                                                       const db::Page& page, const std::string& archive);

struct PageChanges {
  std::optional<std::string> title, description, slug, thumbnail_url;  // nullopt: unchanged
};
// {"page"}; `changes` nullopt is an unreadable body (400 after the page is found).
admin::Outcome<boost::json::object> UpdatePage(const AdminDeps& d, const admin::Actor& actor, const std::string& id,
                                               const std::optional<PageChanges>& changes);
// {"page"}; `enabled` nullopt is an unreadable body.
admin::Outcome<boost::json::object> SetPageExternal(const AdminDeps& d, const admin::Actor& actor,
                                                    const std::string& id, std::optional<bool> enabled);

// Deleted when `blocking` is empty; else the channels that show the page, nothing deleted.
struct PageDeletion {
  std::vector<PageRef> blocking;
};
admin::Outcome<PageDeletion> DeletePage(const AdminDeps& d, const admin::Actor& actor, const std::string& id);

// Every page, newest first, with `ref_channel_count` and `pv_7d`.
admin::Outcome<boost::json::array> ListPages(db::Db& db, const admin::Actor& actor);
// The page's daily views for `range` ("all", "30d", else the last 7 days) and their totals.
admin::Outcome<boost::json::object> PageStats(db::Db& db, const admin::Actor& actor, const std::string& id,
                                              const std::string& range);

boost::json::array PageRefsJSON(const std::vector<PageRef>& refs);

}  // namespace qirova::pages
