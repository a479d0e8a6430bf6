/*
 * Turns stored URLs into upload names, as pure text work. The broad reading takes the raw text
 * after "/uploads/" first, then the paths a URL parser and a browser would make of the URL, both
 * as given and with outer blanks, tabs and line breaks removed. Such a path is cleaned and must
 * lie directly under the prefix to give a name, which is offered together with the entry Windows
 * would open. The strict reading hands the URL to upload_filename unchanged. UploadNameSet merges
 * the names of many URLs under the reading chosen when it is built.
 */
#include "db/upload_urls.h"

#include <algorithm>

#include "common/encoding.h"
#include "db/attachments.h"

namespace qirova::db {
namespace {

constexpr std::string_view kPrefix = "/uploads/";

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes every valid "%XX" ("+" stays); nullopt on an invalid escape.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int h = hex_val(s[i + 1]), l = hex_val(s[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    out += char(h * 16 + l);
    i += 2;
  }
  return out;
}

bool valid_escapes(std::string_view s) { return percent_decode(s).has_value(); }

bool is_c0_or_space_byte(unsigned char c) { return c <= 0x20; }

// The URL with leading/trailing U+0000..U+0020 removed, then every tab, LF and CR.
// (These code points are single bytes in UTF-8, so byte work is exact.)
std::string cleaned_url(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_c0_or_space_byte(uint8_t(s[b]))) ++b;
  while (e > b && is_c0_or_space_byte(uint8_t(s[e - 1]))) --e;
  std::string out;
  for (char c : s.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

bool valid_port(std::string_view p) {
  return std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name of a cleaned path directly under "/uploads/", if any.
std::optional<std::string> name_under_uploads(std::string_view path) {
  // Cleaning comes before the prefix test, so "/uploads/../x" is judged as "/x" and refused;
  // "/uploads/" becomes "/uploads" and fails the test too.
  std::string c = clean_slash_path(path);
  if (!c.starts_with(kPrefix)) return std::nullopt;
  std::string rest = c.substr(kPrefix.size());
  if (rest.empty() || rest.find('/') != std::string::npos) return std::nullopt;
  return rest;
}

}  // namespace

bool is_url_scheme(std::string_view s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  for (char c : s.substr(1))
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

std::string clean_slash_path(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t dotdots = 0;  // leading ".." kept for relative paths
  for (auto seg : str::split(p, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only an ordinary segment may be popped, never a kept "..": "../a/../.." drops "a", then
      // keeps the last ".." and gives "../..". A rooted path drops the surplus.
      if (out.size() > dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
        ++dotdots;
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string r = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) r += '/';
    r += out[i];
  }
  if (r.empty()) return ".";
  return r;
}

std::optional<std::string> parsed_url_path(std::string_view s) {
  // A reference with control characters does not parse.
  for (char c : s)
    if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7f) return std::nullopt;
  std::string_view rest = s;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    // The fragment takes no part in the path, yet a bad escape in it fails the whole reference;
    // the query is cut off below unchecked.
    if (!valid_escapes(rest.substr(h + 1))) return std::nullopt;
    rest = rest.substr(0, h);
  }
  // Scheme: letters first, then letters, digits, "+", "-", "."; a leading ":" is an error.
  std::string_view scheme;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      scheme = rest.substr(0, i);
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with('/')) {
    if (!scheme.empty()) return std::string();  // opaque: no path
    auto slash = rest.find('/');
    // A colon in the first segment of a relative reference is refused: "1a:b" has no scheme, so it
    // fails here, while "a/b:c" passes.
    if (rest.substr(0, slash).find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((!scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    auth = auth.substr(0, slash);
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    if (!valid_escapes(auth)) return std::nullopt;
    if (!auth.starts_with('[')) {
      if (auto colon = auth.rfind(':'); colon != std::string_view::npos && !valid_port(auth.substr(colon + 1)))
        return std::nullopt;
    }
  }
  // Decoding comes last, so an escaped "?", "#" or "/" can't act as a delimiter above. The result
  // may still hold ".." segments, which name_under_uploads resolves.
  return percent_decode(rest);
}

std::optional<std::string> browser_resolved_path(std::string_view in) {
  std::string s(in.substr(0, in.find_first_of("?#")));
  std::replace(s.begin(), s.end(), '\\', '/');
  if (auto i = s.find("://"); i != std::string::npos && i > 0 && is_url_scheme(std::string_view(s).substr(0, i)))
    s.erase(0, i + 1);
  if (s.starts_with("//")) {
    auto slash = s.find('/', 2);
    if (slash == std::string::npos) return std::nullopt;
    s.erase(0, slash);
  }
  if (s.empty() || s.front() != '/') return std::nullopt;
  std::vector<std::string_view> stack;
  for (auto seg : str::split(std::string_view(s).substr(1), '/')) {
    // Dot segments are matched while still escaped, since a browser treats "%2e" as a dot. Empty
    // segments are kept and ".." can pop one: "/uploads//../x" gives "/uploads/x" here, but
    // clean_slash_path makes it "/x".
    std::string l = str::lower(seg);
    if (l == "." || l == "%2e") continue;
    if (l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(seg);
  }
  std::string joined = "/";
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i) joined += '/';
    joined += stack[i];
  }
  return percent_decode(joined);
}

std::string windows_entry_name(std::string_view n) {
  n = n.substr(0, n.find(':'));
  while (!n.empty() && (n.back() == '.' || n.back() == ' ')) n.remove_suffix(1);
  return std::string(n);
}

std::vector<std::string> resolved_upload_names(std::string_view url) {
  std::vector<std::string> out;
  auto offer = [&](std::string_view path) {
    if (auto n = name_under_uploads(path)) out.push_back(std::move(*n));
  };
  std::vector<std::string> texts{std::string(url)};
  if (std::string c = cleaned_url(url); c != url) texts.push_back(std::move(c));
  for (const auto& s : texts) {
    if (auto p = parsed_url_path(s)) {
      offer(*p);
      // The parser keeps backslashes, so its path is offered a second time with them as
      // separators, a decoded "%5C" included.
      std::string b = *p;
      std::replace(b.begin(), b.end(), '\\', '/');
      offer(b);
    }
    if (auto p = browser_resolved_path(s)) offer(*p);
  }
  return out;
}

std::vector<std::string> referenced_names_for_url(std::string_view url) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string n) {
    if (n.empty() || seen.contains(n)) return;
    seen.insert(n);
    out.push_back(std::move(n));
  };
  // The raw text goes in undecoded, with any slash or query: "/uploads/x.png?v=1" gives
  // "x.png?v=1" first, then "x.png" from the parsed path.
  if (url.starts_with(kPrefix) && url.size() > kPrefix.size()) add(std::string(url.substr(kPrefix.size())));
  for (auto& n : resolved_upload_names(url)) {
    // Taken before n is moved from. A name such as ":stream" gives an empty entry name, which add
    // drops.
    std::string w = windows_entry_name(n);
    add(std::move(n));
    add(std::move(w));
  }
  return out;
}

std::optional<std::string> strict_upload_name(std::string_view url) { return upload_filename(url); }

void UploadNameSet::add_name(std::string name) {
  if (seen_.contains(name)) return;
  // The set gets a copy first because the name is moved into the list next. take() leaves seen_ as
  // it is, so a name handed out is not listed again.
  seen_.insert(name);
  names_.push_back(std::move(name));
}

void UploadNameSet::add_url(std::string_view url) {
  if (broad_) {
    for (auto& n : referenced_names_for_url(url)) add_name(std::move(n));
  } else if (auto n = strict_upload_name(url)) {
    add_name(std::move(*n));
  }
}

void UploadNameSet::add_row(std::string_view url, std::string_view thumbnail_url, std::string_view preview_url) {
  add_url(url);
  if (!thumbnail_url.empty()) add_url(thumbnail_url);
  if (!preview_url.empty()) add_url(preview_url);
}

}  // namespace qirova::db
