#pragma once
// Hosted pages for members and visitors: GET /api/channels/:id/page (a view ticket
// for a visible page channel) and the serving routes /p/:slug and /p/:slug/*filepath.
// Every answer of the serving routes carries the page headers: a policy whose sandbox
// grants no same-origin right (a page runs as an opaque origin), nosniff, no referrer
// (the ticket never leaves in a Referer) and SAMEORIGIN framing.
#include <memory>
#include <string>

#include "db/sqlite.h"
#include "http/router.h"
#include "pages/ticket.h"
#include "pages/views.h"

namespace qirova::api {

struct PageServeDeps {
  db::Db* db = nullptr;
  std::string pages_dir;  // resolved <data>/qiroPages
  std::shared_ptr<const pages::PageTickets> tickets;
  pages::PageViewBuffer* views = nullptr;  // unset: views are not counted
};

inline constexpr std::string_view kPageCSP =
    "default-src 'self' data: blob: https:; script-src 'self' 'unsafe-inline' 'unsafe-eval' https:; "
    "style-src 'self' 'unsafe-inline' https:; img-src 'self' data: blob: https:; font-src 'self' data: https:; "
    "connect-src 'self' https:; media-src 'self' data: blob: https:; frame-src 'self' https:; "
    "frame-ancestors 'self'; base-uri 'self'; form-action 'self' https:; object-src 'none'; "
    "sandbox allow-scripts allow-forms allow-popups allow-popups-to-escape-sandbox";

// The four headers every page answer carries.
void setPageHeaders(http::Ctx& ctx);
// The content type of a page file by its extension (unknown: application/octet-stream).
std::string pageContentType(std::string_view name);

http::HandlerFn ServePageHandler(const PageServeDeps& deps);
void register_page_serving(http::Group& root, const PageServeDeps& deps);
void register_channel_page_route(http::Group& api, const PageServeDeps& deps);

}  // namespace qirova::api
