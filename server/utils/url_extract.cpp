/*
 * Finds links by jumping to each "http", checking for a full scheme there, running to the next
 * white space or "<", and trimming the result.
 */
#include "utils/url_extract.h"

#include <algorithm>

namespace qirova::utils {
namespace {

bool link_char(unsigned char c) {
  return !(c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '<');
}

// Length of "http://" or "https://" at `i`, else 0.
size_t scheme_at(std::string_view t, size_t i) {
  // Once these four characters match, i + 4 is at most the text size, so the later compares cannot
  // throw.
  if (t.compare(i, 4, "http") != 0) return 0;
  if (t.compare(i + 4, 3, "://") == 0) return 7;
  if (t.compare(i + 4, 4, "s://") == 0) return 8;
  return 0;
}

}  // namespace

std::string trimURLTail(std::string_view url) {
  // Cut before counting, so parentheses behind the bars do not affect the balance.
  if (auto bars = url.find("||"); bars != std::string_view::npos) url = url.substr(0, bars);
  auto opens = std::count(url.begin(), url.end(), '(');
  auto closes = std::count(url.begin(), url.end(), ')');
  while (!url.empty()) {
    char c = url.back();
    if (c == '!' || c == '"' || c == '\'' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?') {
      url.remove_suffix(1);
    } else if (c == ')' && closes > opens) {
      url.remove_suffix(1);
      --closes;
    } else {
      break;
    }
  }
  return std::string(url);
}

std::vector<std::string> ExtractURLs(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i + 7 <= text.size()) {
    size_t pos = text.find("http", i);
    if (pos == std::string_view::npos) break;
    size_t s = scheme_at(text, pos);
    size_t end = pos + s;
    while (s && end < text.size() && link_char(static_cast<unsigned char>(text[end]))) ++end;
    if (s == 0 || end == pos + s) {  // no scheme here, or nothing after it
      i = pos + 1;
      continue;
    }
    std::string link = trimURLTail(text.substr(pos, end - pos));
    if (!link.ends_with("://")) out.push_back(std::move(link));
    // Resumes after the untrimmed run, so a second scheme inside it gives no link of its own.
    i = end;
  }
  return out;
}

}  // namespace qirova::utils
