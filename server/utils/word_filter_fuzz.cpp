// User text through the banned-word matcher: the first line is a word list (one
// word per ";"; a leading "=" makes it exact), the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/word_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  size_t nl = s.find('\n');
  std::string_view head = s.substr(0, nl), text = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  std::vector<qirova::utils::BannedWordEntry> list;
  size_t start = 0;
  while (start <= head.size() && list.size() < 64) {
    size_t end = head.find(';', start);
    std::string_view w = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    bool exact = !w.empty() && w[0] == '=';
    list.push_back({std::string(exact ? w.substr(1) : w), exact});
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  qirova::utils::WordFilter f(list);
  (void)f.apply(text, true, qirova::utils::expand_replacement(head));
  (void)f.apply(text, false, "");
  return 0;
}
