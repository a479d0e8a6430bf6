/*
 * Answers requests from a file set held in memory. WebClientFallback decides whether the path
 * names something in the set, picks the caching headers and passes either that path or "/" to
 * serve_file_set, which settles redirects, finds the file and writes the whole body or one byte
 * range. Headers set by the fallback come first, so they also go out with the redirects and errors
 * that follow.
 */
#include "http/webclient.h"

#include "common/encoding.h"
#include "http/mime.h"

namespace qirova::http {

// connect-src names the outside sign-in service the web client talks to.
const std::string_view kWebClientCSP =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https:; connect-src 'self' wss: https://accounts.qirova.app; "
    "font-src 'self' data:; media-src 'self' blob:; worker-src 'self' blob:; frame-src 'self' blob:; "
    "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'self'; report-uri /api/csp-report";

namespace {

void local_redirect(Ctx& ctx, std::string location) {
  if (!ctx.req.raw_query.empty()) location += "?" + ctx.req.raw_query;
  ctx.redirect(301, location);
}

// One "bytes=" range against size; nullopt when the header should be ignored.
struct Range {
  uint64_t start = 0, length = 0;
  bool unsatisfiable = false;
};
// Three outcomes: nullopt makes the caller send the whole file, unsatisfiable leads to a 416, and
// otherwise start and length lie within the file.
std::optional<Range> parse_range(std::string_view h, uint64_t size) {
  if (!str::starts_with_ci(h, "bytes=")) return std::nullopt;
  std::string_view spec = str::trim(h.substr(6));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: whole file
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = str::trim(spec.substr(0, dash)), b = str::trim(spec.substr(dash + 1));
  Range r;
  // The suffix form asks for the last n bytes: "bytes=-500" of a 200-byte file is cut to 200 and
  // starts at 0. An empty file has no last bytes, so it is unsatisfiable.
  if (a.empty()) {
    auto n = str::to_int(b);
    if (!n || *n < 0) return std::nullopt;
    if (*n == 0) return Range{0, 0, true};
    uint64_t len = std::min<uint64_t>(static_cast<uint64_t>(*n), size);
    return Range{size - len, len, size == 0};
  }
  auto s = str::to_int(a);
  if (!s || *s < 0) return std::nullopt;
  // This also catches an empty file, so size - 1 below cannot wrap around.
  if (static_cast<uint64_t>(*s) >= size) return Range{0, 0, true};
  uint64_t end = size - 1;
  if (!b.empty()) {
    auto e = str::to_int(b);
    if (!e || *e < *s) return std::nullopt;
    // An end past the file is cut to its last byte: "bytes=100-999" of 200 bytes ends at 199 and
    // has length 100.
    end = std::min<uint64_t>(static_cast<uint64_t>(*e), size - 1);
  }
  r.start = static_cast<uint64_t>(*s);
  r.length = end - r.start + 1;
  return r;
}

}  // namespace

void serve_file_set(Ctx& ctx, const FileSet& fs, std::string_view url_path) {
  constexpr std::string_view kIndex = "/index.html";
  // Gives a folder's index one address: "/docs/index.html" is sent to "./", which the browser
  // resolves to "/docs/".
  if (url_path.size() >= kIndex.size() && url_path.substr(url_path.size() - kIndex.size()) == kIndex) {
    local_redirect(ctx, "./");
    return;
  }
  std::string_view name = url_path.substr(url_path.empty() ? 0 : 1);
  bool slash_end = !url_path.empty() && url_path.back() == '/';
  if (slash_end) name.remove_suffix(name.empty() ? 0 : 1);
  std::optional<std::string_view> data;
  std::string file_name(name);
  if (name.empty() || fs.is_dir(name)) {
    if (!name.empty() && !FileSet::valid_path(name)) return ctx.text(404, "text/plain; charset=utf-8", "404 page not found\n");
    if (!slash_end) {
      // The target is relative, so only the last part is needed: "/a/docs" answers "docs/", which
      // resolves to "/a/docs/". Without the final slash, relative links in the index page would
      // resolve one folder too high.
      std::string_view base = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
      local_redirect(ctx, std::string(base) + "/");
      return;
    }
    // A folder that has no index.html fails the read below and gets a 404; its contents are not
    // listed.
    file_name = name.empty() ? "index.html" : std::string(name) + "/index.html";
  } else if (!FileSet::valid_path(name)) {
    return ctx.text(404, "text/plain; charset=utf-8", "404 page not found\n");
  }
  data = fs.read(file_name);
  if (!data) return ctx.text(404, "text/plain; charset=utf-8", "404 page not found\n");

  auto& h = ctx.res.headers;
  h.set("Content-Type", content_type_for(file_name, *data));
  h.set("Accept-Ranges", "bytes");
  uint64_t size = data->size();
  if (auto rh = ctx.req.headers.get("Range")) {
    if (auto r = parse_range(*rh, size)) {
      if (r->unsatisfiable) {
        h.set("Content-Range", "bytes */" + std::to_string(size));
        ctx.res.status = 416;
        ctx.res.body = "invalid range: failed to overlap\n";
        // Replaces the file's own type set above, since the body is now a plain message.
        h.set("Content-Type", "text/plain; charset=utf-8");
        return;
      }
      // The last position is inclusive, hence the - 1: start 100 and length 100 of 200 bytes give
      // "bytes 100-199/200".
      h.set("Content-Range", "bytes " + std::to_string(r->start) + "-" + std::to_string(r->start + r->length - 1) +
                                 "/" + std::to_string(size));
      ctx.res.status = 206;
      ctx.res.body.assign(data->substr(r->start, r->length));
      return;
    }
  }
  ctx.res.status = 200;
  ctx.res.body.assign(*data);
}

HandlerFn WebClientFallback(FileSet web) {
  return [web = std::move(web)](Ctx& ctx) {
    ctx.res.headers.set("Content-Security-Policy-Report-Only", kWebClientCSP);
    const std::string& p = ctx.req.path;
    if (p.empty() || p[0] != '/') {
      ctx.text(400, "text/plain; charset=utf-8", "400 Bad Request\n");
      return;
    }
    std::string_view name = std::string_view(p).substr(1);
    bool found = FileSet::valid_path(name) && (web.read(name) || web.is_dir(name));
    if (!found) {
      ctx.res.headers.set("Cache-Control", "no-cache, no-store, must-revalidate");
      // Asks for "/" because "/index.html" would be answered with a redirect instead of the page.
      serve_file_set(ctx, web, "/");
      return;
    }
    // Reached only when the path exists, so the index page sent in place of a missing asset is
    // never marked as cacheable for a year.
    if (p.size() > 7 && p.starts_with("/assets/"))
      ctx.res.headers.set("Cache-Control", "public, max-age=31536000, immutable");
    serve_file_set(ctx, web, p);
  };
}

}  // namespace qirova::http
