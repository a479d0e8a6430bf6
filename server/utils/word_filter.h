#pragma once
// The banned-word matcher: literal words (no pattern syntax), compared under Unicode
// simple case folding on code points. "exact" words need an ASCII word boundary
// (a letter, digit or "_" on exactly one side; text edges count as non-word) just
// before their first and after their last character; other words match anywhere.
// Entries apply in list order to the already replaced text, occurrences left to
// right without overlap. Time per entry is linear in the text: one Aho-Corasick pass
// over the whole list finds the entries that occur at all; only those are searched
// again (KMP), and the pass is repeated only after a replacement changed the text.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qirova::utils {

struct BannedWordEntry {
  std::string word;
  bool exact = false;
};

struct WordFilterResult {
  std::vector<std::string> words;  // one item per matching entry, in list order
  std::string text;                // the text after replacement (unchanged unless replacing)
};

class WordFilter {
 public:
  explicit WordFilter(std::vector<BannedWordEntry> entries);
  ~WordFilter();
  WordFilter(const WordFilter&) = delete;
  WordFilter& operator=(const WordFilter&) = delete;

  // replace: every occurrence of a matching entry becomes `replacement` (already
  // expanded) before the next entry is looked for; otherwise the text stays.
  WordFilterResult apply(std::string_view text, bool replace, std::string_view replacement) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The replacement as an expansion template: "$$" gives "$", "$name" and "${name}"
// (letters, digits, "_") give nothing (there are no groups), any other "$" stays.
std::string expand_replacement(std::string_view tmpl);

}  // namespace qirova::utils
