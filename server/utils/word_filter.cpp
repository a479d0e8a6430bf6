#include "utils/word_filter.h"

#include <algorithm>

#include <unicode/uchar.h>

#include <unordered_map>


namespace qirova::utils {
namespace {

// Code points of a text: as written (for word boundaries), folded (for comparison),
// and where each starts in the bytes. An invalid byte is its own unmatched unit.
struct Decoded {
  std::vector<char32_t> raw, folded;
  std::vector<uint32_t> offset;  // one more than the units: the end
};

constexpr char32_t kInvalidBase = 0x110000;

char32_t fold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  if (c >= kInvalidBase) return c;
  return char32_t(u_foldCase(UChar32(c), U_FOLD_CASE_DEFAULT));
}

bool ascii_word(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the valid UTF-8 sequence at i, else 0.
size_t utf8_len(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return cp = c, 1;
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

Decoded decode(std::string_view s) {
  Decoded d;
  d.raw.reserve(s.size());
  d.folded.reserve(s.size());
  d.offset.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = utf8_len(s, i, cp);
    if (n == 0) cp = kInvalidBase + static_cast<unsigned char>(s[i]), n = 1;
    d.raw.push_back(cp);
    d.folded.push_back(fold(cp));
    d.offset.push_back(uint32_t(i));
    i += n;
  }
  d.offset.push_back(uint32_t(s.size()));
  return d;
}

struct Entry {
  std::string word;
  bool exact = false;
  std::vector<char32_t> pat;  // folded
  std::vector<int> kmp;       // failure function
};

// Non-overlapping occurrences [start, start + len) left to right; an exact entry's
// occurrence must sit between boundaries. Stops after the first when `first_only`.
std::vector<size_t> occurrences(const Entry& e, const Decoded& t, bool first_only) {
  std::vector<size_t> out;
  const size_t m = e.pat.size(), n = t.folded.size();
  auto boundary = [&](size_t pos) {  // between units pos-1 and pos
    bool before = pos > 0 && ascii_word(t.raw[pos - 1]);
    bool after = pos < n && ascii_word(t.raw[pos]);
    return before != after;
  };
  int q = 0;
  for (size_t i = 0; i < n; ++i) {
    while (q > 0 && e.pat[size_t(q)] != t.folded[i]) q = e.kmp[size_t(q - 1)];
    if (e.pat[size_t(q)] == t.folded[i]) ++q;
    if (size_t(q) < m) continue;
    size_t start = i + 1 - m;
    if (!e.exact || (boundary(start) && boundary(i + 1))) {
      out.push_back(start);
      if (first_only) return out;
      q = 0;  // the next occurrence starts after this one
    } else {
      q = e.kmp[m - 1];
    }
  }
  return out;
}

}  // namespace

struct WordFilter::Impl {
  std::vector<Entry> entries;
  // Aho-Corasick over the folded words: goto edges, failure links, the entries
  // ending at each state and the nearest suffix state that has some.
  std::unordered_map<uint64_t, int> edges;
  std::vector<int> fail, dict;
  std::vector<std::vector<int>> ends;

  static uint64_t key(int state, char32_t c) { return (uint64_t(uint32_t(state)) << 32) | c; }
  int child(int s, char32_t c) const {
    auto it = edges.find(key(s, c));
    return it == edges.end() ? -1 : it->second;
  }

  void build() {
    fail = {0};
    dict = {-1};
    ends = {{}};
    for (size_t idx = 0; idx < entries.size(); ++idx) {
      int s = 0;
      for (char32_t c : entries[idx].pat) {
        int nx = child(s, c);
        if (nx < 0) {
          nx = int(fail.size());
          edges.emplace(key(s, c), nx);
          fail.push_back(0);
          dict.push_back(-1);
          ends.emplace_back();
        }
        s = nx;
      }
      ends[size_t(s)].push_back(int(idx));
    }
    // Breadth first: children lists from the edge table.
    std::vector<std::vector<std::pair<char32_t, int>>> kids(fail.size());
    for (const auto& [k, v] : edges) kids[size_t(k >> 32)].push_back({char32_t(k & 0xFFFFFFFFu), v});
    std::vector<int> queue;
    for (auto [c, v] : kids[0]) queue.push_back(v);
    for (size_t qi = 0; qi < queue.size(); ++qi) {
      int s = queue[qi];
      for (auto [c, v] : kids[size_t(s)]) {
        int f = fail[size_t(s)];
        while (f > 0 && child(f, c) < 0) f = fail[size_t(f)];
        int g = child(f, c);
        fail[size_t(v)] = g >= 0 && g != v ? g : 0;
        int fv = fail[size_t(v)];
        dict[size_t(v)] = ends[size_t(fv)].empty() ? dict[size_t(fv)] : fv;
        queue.push_back(v);
      }
    }
  }

  // Which entries occur anywhere in the text (case folded, boundaries ignored).
  std::vector<char> occurring(const Decoded& t) const {
    std::vector<char> hit(entries.size(), 0), seen(fail.size(), 0);
    int s = 0;
    for (char32_t c : t.folded) {
      int nx;
      while ((nx = child(s, c)) < 0 && s > 0) s = fail[size_t(s)];
      s = nx < 0 ? 0 : nx;
      // Each output state is reported once per pass, so the pass stays linear.
      for (int o = ends[size_t(s)].empty() ? dict[size_t(s)] : s; o > 0 && !seen[size_t(o)]; o = dict[size_t(o)]) {
        seen[size_t(o)] = 1;
        for (int idx : ends[size_t(o)]) hit[size_t(idx)] = 1;
      }
    }
    return hit;
  }
};

WordFilter::WordFilter(std::vector<BannedWordEntry> list) : impl_(std::make_unique<Impl>()) {
  for (auto& b : list) {
    if (b.word.empty()) continue;
    Entry e;
    e.word = std::move(b.word);
    e.exact = b.exact;
    e.pat = decode(e.word).folded;
    e.kmp.assign(e.pat.size(), 0);
    for (size_t i = 1, k = 0; i < e.pat.size(); ++i) {
      while (k > 0 && e.pat[i] != e.pat[k]) k = size_t(e.kmp[k - 1]);
      if (e.pat[i] == e.pat[k]) ++k;
      e.kmp[i] = int(k);
    }
    impl_->entries.push_back(std::move(e));
  }
  impl_->build();
}

WordFilter::~WordFilter() = default;

namespace {

// Byte ranges of the replaced text that replacements wrote: sorted, disjoint.
using Ranges = std::vector<std::pair<size_t, size_t>>;

// Whether [b, en) lies wholly inside what replacements wrote.
bool inside(const Ranges& kept, size_t b, size_t en) {
  auto it = std::upper_bound(kept.begin(), kept.end(), b, [](size_t v, const auto& k) { return v < k.second; });
  size_t at = b;
  for (; it != kept.end() && it->first <= at && at < en; ++it) at = std::max(at, it->second);
  return at >= en;
}

// The parts of `kept` within [s, e) of the old text, placed where that segment starts
// in the new one (`to`).
void carry(const Ranges& kept, size_t& ki, size_t s, size_t e, size_t to, Ranges& out) {
  while (ki < kept.size() && kept[ki].second <= s) ++ki;
  for (size_t j = ki; j < kept.size() && kept[j].first < e; ++j) {
    const size_t b = std::max(kept[j].first, s), en = std::min(kept[j].second, e);
    if (b < en) out.emplace_back(to + (b - s), to + (en - s));
  }
}

}  // namespace

WordFilterResult WordFilter::apply(std::string_view text, bool replace, std::string_view replacement) const {
  WordFilterResult r;
  r.text = std::string(text);
  const auto& entries = impl_->entries;
  if (entries.empty()) return r;
  Decoded t = decode(r.text);
  std::vector<char> hit = impl_->occurring(t);
  // An occurrence made only of replacement text is not the writer's: replacing it again
  // would let a replacement that holds banned words grow the text without end.
  Ranges kept;
  for (size_t idx = 0; idx < entries.size(); ++idx) {
    if (!hit[idx]) continue;
    const Entry& e = entries[idx];
    if (!replace) {
      if (!e.exact || !occurrences(e, t, true).empty()) r.words.push_back(e.word);
      continue;
    }
    auto at = occurrences(e, t, false);
    std::erase_if(at, [&](size_t start) { return inside(kept, t.offset[start], t.offset[start + e.pat.size()]); });
    if (at.empty()) continue;
    r.words.push_back(e.word);
    std::string next;
    next.reserve(r.text.size());
    Ranges next_kept;
    size_t ki = 0;
    size_t from = 0;  // byte position copied up to
    for (size_t start : at) {
      const size_t b = t.offset[start];
      carry(kept, ki, from, b, next.size(), next_kept);
      next.append(r.text, from, b - from);
      if (!replacement.empty()) next_kept.emplace_back(next.size(), next.size() + replacement.size());
      next += replacement;
      from = t.offset[start + e.pat.size()];
    }
    carry(kept, ki, from, r.text.size(), next.size(), next_kept);
    next.append(r.text, from, std::string::npos);
    r.text = std::move(next);
    kept = std::move(next_kept);
    // The text changed: later entries are looked for in the new one.
    t = decode(r.text);
    hit = impl_->occurring(t);
  }
  return r;
}

std::string expand_replacement(std::string_view s) {
  auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    if (s[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    size_t j = i + 1;
    if (s[j] == '{') {
      size_t k = j + 1;
      while (k < s.size() && name_char(s[k])) ++k;
      if (k > j + 1 && k < s.size() && s[k] == '}') {
        i = k + 1;  // a named group that does not exist: nothing
        continue;
      }
    } else {
      size_t k = j;
      while (k < s.size() && name_char(s[k])) ++k;
      if (k > j) {
        i = k;
        continue;
      }
    }
    out += s[i++];  // a "$" that starts no name stays
  }
  return out;
}

}  // namespace qirova::utils
