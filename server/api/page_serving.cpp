/*
 * Serves the files of hosted pages under /p/ and hands out the view tickets that open private
 * ones. A member gets a ticket from the channel route and carries it in the path as
 * "_t/<ticket>/". servePage splits it off, lets pages::PageForViewer decide whether slug and
 * ticket open a page, and maps the rest of the path to a file in that page's folder. The page
 * headers are set before the first check, so refusals and redirects carry them too.
 */
#include "api/page_serving.h"

#include <sys/stat.h>

#include <boost/json.hpp>
#include <climits>
#include <cstdlib>

#include "api/io_apps.h"
#include "channels/page_channels.h"
#include "auth/jwt.h"
#include "auth/middleware.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/timeutil.h"
#include "db/record.h"
#include "db/schema_channels.h"
#include "db/schema_forum_ai.h"
#include "http/file_serve.h"
#include "io/manifest.h"
#include "pages/refs.h"
#include "pages/serving.h"
#include "perm/access.h"
#include "common/text_guard.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

// The path after the slug: "_t/<ticket>/<file>" or "<file>".
std::pair<std::string, std::string> ticketAndFile(std::string_view rest) {
  // The leading slash is optional. "/_t/abc/docs/x.js" gives "abc" and "docs/x.js"; "/_t/abc"
  // gives "abc" and an empty file, which servePage answers with a redirect.
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (!rest.starts_with("_t/")) return {std::string(), std::string(rest)};
  rest.remove_prefix(3);
  size_t slash = rest.find('/');
  return {std::string(rest.substr(0, slash)),
          slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1))};
}

void servePage(http::Ctx& ctx, const PageServeDeps& d) {
  setPageHeaders(ctx);
  if (str::path_has_control(ctx.req.path)) return ctx.status_only(404);
  std::string slug(ctx.param("slug"));
  if (slug.empty()) return ctx.status_only(404);
  auto [ticket, file] = ticketAndFile(ctx.param("filepath"));
  auto served = pages::PageForViewer(*d.db, d.tickets.get(), slug, ticket);
  // The outer result is the lookup itself, the inner one its answer. A failed lookup is a 500; no
  // page for this viewer is the same bare 404 as a missing file.
  if (!served) return ctx.status_only(500);
  if (!*served) return ctx.status_only(404);
  const db::Page& p = (*served)->page;
  const std::string& url_path = ctx.req.path;
  // Relative links need the final slash: "app.js" on "/p/x" would resolve to "/p/app.js", on
  // "/p/x/" to "/p/x/app.js".
  if (file.empty() && !url_path.ends_with('/')) {
    std::string loc = url_path + "/";
    if (!ctx.req.raw_query.empty()) loc += "?" + ctx.req.raw_query;
    return ctx.redirect(302, loc);
  }
  std::string folder = d.pages_dir + "/" + p.id;
  auto resolved = http::real_path(io::JoinClean(folder, file.empty() ? "index.html" : file));
  // Compared after symbolic links are resolved, so pages_dir must be a resolved path too. The
  // added "/" keeps folder "ab" from matching a sibling "abc".
  if (!resolved || !(*resolved == folder || resolved->starts_with(folder + "/"))) return ctx.status_only(404);
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return ctx.status_only(404);
  bool html = resolved->ends_with(".html") || resolved->ends_with(".htm");
  ctx.res.headers.set("Cache-Control", html                  ? "no-cache, no-store, must-revalidate"
                                       : p.external_access ? "public, max-age=300"
                                                           : "private, max-age=300");
  // Counted before the file is sent, so partial and not-modified answers count as views as well.
  if (d.views) d.views->Increment(p.id, (*served)->internal);
  // The static-file steps: a ".." element is refused, an index.html named in the URL
  // goes to its folder.
  if (http::has_dot_dot_segment(url_path)) return ctx.text(400, "text/plain; charset=utf-8", "invalid URL path\n");
  if (url_path.ends_with("/index.html")) return ctx.redirect(301, "./");
  ctx.res.headers.set("Content-Type", pageContentType(resolved->substr(resolved->rfind('/') + 1)));
  http::serve_disk_file(ctx, *resolved);
}

void channelPage(http::Ctx& ctx, const PageServeDeps& d) {
  std::string id(ctx.param("id"));
  auto ch = db::find<db::Channel>(*d.db, id);
  if (!ch) return ctx.error(500, "INTERNAL_ERROR", "Failed to query channel");
  if (!*ch) return ctx.error(404, "NOT_FOUND", "Channel not found");
  if ((*ch)->type != "page") return ctx.error(400, "BAD_REQUEST", "Channel is not a page channel");
  auto see = perm::CanSeeChannel(ctx.user_id, id);
  if (!see) return ctx.error(500, "INTERNAL_ERROR", "Failed to check channel access");
  if (!*see) return ctx.error(403, "FORBIDDEN", "No access to this channel");
  // An empty id means the stored config cannot be used, which is no mistake of the caller, hence a
  // 500.
  std::string page_id = channels::PageConfigPageID((*ch)->config);
  if (page_id.empty()) return ctx.error(500, "INTERNAL_ERROR", "Channel has malformed page reference");
  auto page = db::find<db::Page>(*d.db, page_id);
  if (!page) return ctx.error(500, "INTERNAL_ERROR", "Failed to query page");
  if (!*page) return ctx.error(404, "NOT_FOUND", "Referenced page not found");
  auto minted = d.tickets->Mint(page_id, ctx.user_id, pages::NowUnixMs(), auth::RequestTokenIssuedAt(ctx));
  auto exp = time::TimePoint(std::chrono::duration_cast<time::TimePoint::duration>(std::chrono::milliseconds(minted.exp_ms)));
  const db::Page& p = **page;
  ctx.json(200, json::object{{"ticket", minted.ticket},
                             {"ticket_expires_at", time::format_rfc3339(exp)},
                             {"page", json::object{{"id", p.id},
                                                   {"slug", p.slug},
                                                   {"title", p.title},
                                                   {"description", p.description},
                                                   {"thumbnail_url", p.thumbnail_url}}}});
}

}  // namespace

void setPageHeaders(http::Ctx& ctx) {
  auto& h = ctx.res.headers;
  h.set("Content-Security-Policy", kPageCSP);
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "no-referrer");
  h.set("X-Frame-Options", "SAMEORIGIN");
}

std::string pageContentType(std::string_view name) {
  // Only the comparison uses the lower-case copy; other extensions go to ioContentType with the
  // name as given.
  std::string lower = str::lower(name);
  if (lower.ends_with(".md")) return "text/markdown; charset=utf-8";
  if (lower.ends_with(".eot")) return "application/vnd.ms-fontobject";
  return ioContentType(name);
}

http::HandlerFn ServePageHandler(const PageServeDeps& deps) {
  // The handler keeps its own copy of deps: the shared pointer keeps the tickets alive, but db and
  // views are plain pointers and must outlive the routes.
  return [deps](http::Ctx& ctx) { servePage(ctx, deps); };
}

void register_page_serving(http::Group& root, const PageServeDeps& deps) {
  auto h = ServePageHandler(deps);
  // The form without a file path has its own route, so that "/p/x" reaches the redirect.
  root.get("/p/:slug", h);
  root.head("/p/:slug", h);
  root.get("/p/:slug/*filepath", h);
  root.head("/p/:slug/*filepath", h);
}

void register_channel_page_route(http::Group& api, const PageServeDeps& deps) {
  api.get("/channels/:id/page", [deps](http::Ctx& ctx) { channelPage(ctx, deps); });
}

}  // namespace qirova::api
