#pragma once
// The preview record of a web page and the page parser that fills it.
#include <cstddef>
#include <string>
#include <string_view>

namespace qirova::utils {

struct URLPreview {
  std::string url;
  std::string title;
  std::string description;
  std::string image;
  std::string site_name;
};

// Deepest element nesting a page may have; deeper pages are not parsed at all.
inline constexpr size_t kMaxPreviewDepth = 5000;

// A cheap look before parsing: start tags minus end tags (void elements, comments,
// script and style text skipped) must never pass `limit`.
bool html_nesting_within(std::string_view html, size_t limit = kMaxPreviewDepth);

// Fills the still empty fields from an HTML5 parse of the page: the first "title"
// element's first child, and the meta tags og:title, og:description, description,
// og:image, og:site_name (first non-empty value in document order wins). Pages
// nested deeper than kMaxPreviewDepth fill nothing.
void parseOGMeta(std::string_view html, URLPreview& p);

// Bounds applied before a preview is stored: title and site_name to 300 code points,
// description to 1,000; the image only as an absolute http(s) URL of at most 2,048 bytes.
void bound_preview(URLPreview& p);

// {"url","title","description","image","site_name"} in that order, empty fields omitted.
std::string preview_json(const URLPreview& p);

}  // namespace qirova::utils
