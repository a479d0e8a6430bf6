#pragma once
// Static serving from an embedded file set and the web-client fallback that answers
// every request no route matches.
#include <string_view>

#include "http/context.h"
#include "http/embedfs.h"

namespace qirova::http {

// The report-only policy the web client is served with; violations go to /api/csp-report.
extern const std::string_view kWebClientCSP;

// Serves url_path ("/a/b.js") from the set like a standard static file server:
// ".../index.html" -> 301 "./", a folder without "/" -> 301 "<name>/", a folder with "/"
// -> its index.html, a file -> its bytes with content type, length and byte ranges.
void serve_file_set(Ctx& ctx, const FileSet& fs, std::string_view url_path);

// The fallback: a file of the web client when the path names one exactly, else the
// index page (never cached); files under /assets/ are cached for a year.
HandlerFn WebClientFallback(FileSet web);

}  // namespace qirova::http
