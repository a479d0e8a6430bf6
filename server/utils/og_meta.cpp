/*
 * Turns a page's HTML into a bounded preview and its JSON. parseOGMeta runs the cheap nesting scan
 * first, and only a page that passes it reaches the parser; the tree walk then hands meta and
 * title elements to visitors that share one URLPreview and write only fields that are still empty.
 * Parsing checks neither lengths nor the image URL, so bound_preview has to run before the preview
 * is used. The url field is only read here, so the caller has to set it.
 */
#include "utils/og_meta.h"

#include <gumbo.h>

#include <array>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "common/encoding.h"

namespace qirova::utils {
namespace {

bool name_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == ':'; }

bool is_void(std::string_view tag) {
  static constexpr std::array<std::string_view, 15> kVoid = {"area", "base", "br", "col", "embed",
                                                             "hr", "img", "input", "keygen", "link",
                                                             "meta", "param", "source", "track", "wbr"};
  for (auto v : kVoid)
    if (v == tag) return true;
  return false;
}

// Index just past the case-insensitive `needle` from `from`, or npos.
size_t find_ci_end(std::string_view s, std::string_view needle, size_t from) {
  for (size_t i = from; i + needle.size() <= s.size(); ++i) {
    // Compares only at "<" positions, so the needle has to begin with "<".
    i = s.find('<', i);
    if (i == std::string_view::npos || i + needle.size() > s.size()) return std::string_view::npos;
    if (str::iequals(s.substr(i, needle.size()), needle)) return i + needle.size();
  }
  return std::string_view::npos;
}

// Cut to at most `n` code points, never inside a character.
void cut_code_points(std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // The count is tested before it grows, so the cut falls on the first byte of character n + 1:
    // with n = 2, "aéb" reaches count 2 at byte 3 and keeps "aé".
    if (count++ == n) {
      s.resize(i);
      return;
    }
  }
}

bool usable_image(std::string_view url) {
  if (url.size() > 2048) return false;
  if (!str::starts_with_ci(url, "http://") && !str::starts_with_ci(url, "https://")) return false;
  auto u = boost::urls::parse_absolute_uri(url);
  // A URL with nothing between the slashes and the path parses, but its host is empty.
  return u && u->has_authority() && !u->host().empty();
}

void take(std::string& field, std::string_view value) {
  if (field.empty()) field = value;
}

void visit_meta(const GumboElement& e, URLPreview& p) {
  // Both are gathered before the choice, since content may be written ahead of property. The views
  // borrow from the parse tree; take copies what it keeps.
  std::string_view key, content;
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    std::string_view n = a->name;
    if (n == "property" || n == "name") key = a->value;  // the last one counts
    else if (n == "content") content = a->value;
  }
  if (key == "og:title") take(p.title, content);
  else if (key == "og:description" || key == "description") take(p.description, content);
  else if (key == "og:image") take(p.image, content);
  else if (key == "og:site_name") take(p.site_name, content);
}

void visit_title(const GumboElement& e, URLPreview& p) {
  if (!p.title.empty() || e.children.length == 0) return;
  auto* first = static_cast<const GumboNode*>(e.children.data[0]);
  // v is a union, and v.text is valid only for these node types. A title inside SVG can have an
  // element as its first child, which leaves the field empty.
  switch (first->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_COMMENT:
      p.title = first->v.text.text;
      break;
    default:
      break;
  }
}

}  // namespace

bool html_nesting_within(std::string_view s, size_t limit) {
  size_t depth = 0;
  size_t i = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    if (s.compare(i, 4, "<!--") == 0) {
      size_t end = s.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    bool closing = i + 1 < s.size() && s[i + 1] == '/';
    size_t n = i + (closing ? 2 : 1);
    // A "<" without a letter behind it, as in "a < b" or a doctype, opens no element.
    if (n >= s.size() || !std::isalpha(static_cast<unsigned char>(s[n]))) {
      ++i;
      continue;
    }
    size_t e = n;
    while (e < s.size() && name_char(static_cast<unsigned char>(s[e]))) ++e;
    std::string tag = str::lower(s.substr(n, e - n));
    i = e;
    if (closing) {
      // Without the test, a stray end tag at depth 0 would wrap the unsigned count.
      if (depth > 0) --depth;
      continue;
    }
    if (tag == "script" || tag == "style") {  // their text is not markup
      size_t end = find_ci_end(s, "</" + tag, i);
      if (end == std::string_view::npos) break;
      // Lands past the end tag's name, so neither the start nor the end of the pair is counted.
      i = end;
      continue;
    }
    // Void tags stop at the first test and never raise the depth. With limit 2, a third open div
    // makes 3 and fails; exactly 2 passes.
    if (!is_void(tag) && ++depth > limit) return false;
  }
  return true;
}

void parseOGMeta(std::string_view html, URLPreview& p) {
  if (!html_nesting_within(html)) return;
  GumboOptions opt = kGumboDefaultOptions;
  opt.max_errors = 0;  // errors are of no use here and cost memory
  GumboOutput* out = gumbo_parse_with_options(&opt, html.data(), html.size());
  if (!out) return;
  // Depth first, an element before its children, children in document order; an
  // explicit stack, so deep pages cost heap, not call stack.
  std::vector<const GumboNode*> stack{out->root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& e = n->v.element;
    if (e.tag == GUMBO_TAG_META) visit_meta(e, p);
    else if (e.tag == GUMBO_TAG_TITLE) visit_title(e, p);
    // Pushed last to first so that the first child is popped first; the rule that the first value
    // wins depends on this order.
    for (unsigned i = e.children.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(e.children.data[i - 1]));
  }
  gumbo_destroy_output(&opt, out);
}

void bound_preview(URLPreview& p) {
  cut_code_points(p.title, 300);
  cut_code_points(p.site_name, 300);
  cut_code_points(p.description, 1000);
  // A shortened URL would point elsewhere, so an unusable one is cleared whole.
  if (!usable_image(p.image)) p.image.clear();
}

std::string preview_json(const URLPreview& p) {
  boost::json::object o;
  // Written even when empty, unlike the other fields.
  o["url"] = p.url;
  if (!p.title.empty()) o["title"] = p.title;
  if (!p.description.empty()) o["description"] = p.description;
  if (!p.image.empty()) o["image"] = p.image;
  if (!p.site_name.empty()) o["site_name"] = p.site_name;
  return boost::json::serialize(o);
}

}  // namespace qirova::utils
