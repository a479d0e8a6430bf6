/*
 * Turns the text of a CREATE TABLE statement into parts and options without parsing the full SQL
 * grammar: a scanner yields tokens, and the functions follow only parenthesis depth and a few
 * keywords. Quoted names, literals and comments are consumed whole, so a comma or parenthesis
 * inside them does not split anything. split_create_table and table_options both start from the
 * first '(' token; one keeps what lies within the outer parentheses, the other what follows them.
 * A part's text can then go to column_clauses or is_primary_key_constraint, an option to
 * is_without_rowid. No state is shared between calls, as each builds its own scanner over the
 * caller's text.
 */
#include "db/table_sql.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace qirova::db {
namespace {

// `raw` is a view into the scanned text, so a token must not outlive that text.
struct SqlToken {
  std::string_view raw;
  char kind = 0;  // 'w' word, 'q' quoted name, 's' text literal, 0 the end, else the character itself
  size_t at = 0;
};

// Digits count, so a number such as 10 is a word too, and bytes from 0x80 up keep a UTF-8 name in
// one token. The cast is needed because isalnum is undefined for negative char values.
bool word_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

// Walks SQL text a token at a time, over blanks and comments; every index is checked against
// the text's end, and an unclosed quote ends the walk as failed.
class SqlScanner {
 public:
  explicit SqlScanner(std::string_view s) : s_(s) {}
  bool failed() const { return failed_; }
  // Whether a `--` comment was passed since the last call of this.
  bool take_line_comment() { return std::exchange(line_comment_, false); }

  SqlToken next() {
    skip_blank();
    if (i_ >= s_.size()) return {{}, 0, s_.size()};
    const size_t at = i_;
    const char c = s_[i_];
    char kind = c;
    if (c == '\'') kind = 's', i_ = quoted_end(at, '\'');
    else if (c == '"' || c == '`') kind = 'q', i_ = quoted_end(at, c);
    else if (c == '[') kind = 'q', i_ = quoted_end(at, ']');
    else if (word_char(c)) {
      kind = 'w';
      while (i_ < s_.size() && word_char(s_[i_])) ++i_;
    } else {
      ++i_;
    }
    // An unclosed quote looks like the ordinary end here; a caller that must tell the two apart
    // asks failed().
    if (failed_) return {{}, 0, s_.size()};
    return {s_.substr(at, i_ - at), kind, at};
  }

 private:
  void skip_blank() {
    while (i_ < s_.size()) {
      if (std::isspace(static_cast<unsigned char>(s_[i_]))) {
        ++i_;
      } else if (s_.substr(i_, 2) == "--") {
        line_comment_ = true;
        size_t nl = s_.find('\n', i_);
        i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
      } else if (s_.substr(i_, 2) == "/*") {
        size_t end = s_.find("*/", i_ + 2);
        i_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  // The index after the quote closing the one at `at`; a doubled quote is part of the text.
  size_t quoted_end(size_t at, char close) {
    size_t j = at + 1;
    while (true) {
      size_t k = s_.find(close, j);
      if (k == std::string_view::npos) {
        failed_ = true;
        return s_.size();
      }
      // For 'it''s' starting at 0, the quote at 3 is followed by one at 4, so the search resumes
      // at 5 and the result is 7. Brackets have no doubled form.
      if (close != ']' && k + 1 < s_.size() && s_[k + 1] == close) {
        j = k + 2;
        continue;
      }
      return k + 1;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  bool failed_ = false, line_comment_ = false;
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

std::string unquote(std::string_view raw) {
  if (raw.size() < 2) return std::string(raw);
  const char close = raw.front() == '[' ? ']' : raw.front();
  std::string out;
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    out += raw[i];
    // `f``g` becomes f`g: the first backtick of the pair is copied and the second skipped. The
    // bound on i + 2 keeps the closing quote from being taken as half of a pair.
    if (close != ']' && raw[i] == close && i + 2 < raw.size() && raw[i + 1] == close) ++i;
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A part of the column list, named after what its first token says it is.
std::optional<TableSqlPart> make_part(std::string_view text, bool ends_in_comment) {
  SqlScanner sc(text);
  const SqlToken first = sc.next();
  // Trimming removed the newline that ends a trailing line comment; without it, whatever is
  // written after this text would fall into the comment. A comment in the middle of the part sets
  // the flag too, and then the extra newline is only a blank.
  TableSqlPart part{std::string(text) + (ends_in_comment ? "\n" : ""), {}};
  if (first.kind == 'q') {
    part.column = unquote(first.raw);
  } else if (first.kind == 'w') {
    static constexpr std::array<std::string_view, 5> kConstraints = {"constraint", "primary", "unique", "check",
                                                                     "foreign"};
    // Only an unquoted word is compared, so CHECK opens a constraint while "check" in quotes names
    // a column.
    if (std::ranges::find(kConstraints, lower(first.raw)) == kConstraints.end()) part.column = std::string(first.raw);
  } else {
    // An empty part, as a trailing comma leaves, or one starting with a literal or a sign makes
    // the whole split fail.
    return std::nullopt;
  }
  return part;
}

// Walks to the '(' opening the column list; false when there is none.
bool find_column_list(SqlScanner& sc, SqlToken& open) {
  open = sc.next();
  while (open.kind != 0 && open.kind != '(') open = sc.next();
  return open.kind == '(';
}

}  // namespace

std::optional<std::vector<TableSqlPart>> split_create_table(std::string_view sql) {
  SqlScanner sc(sql);
  SqlToken t;
  if (!find_column_list(sc, t)) return std::nullopt;
  std::vector<TableSqlPart> parts;
  size_t part_at = t.at + 1;
  int depth = 1;
  (void)sc.take_line_comment();
  while (depth > 0) {
    t = sc.next();
    if (t.kind == 0) return std::nullopt;  // unclosed
    if (t.kind == '(') ++depth;
    else if (t.kind == ')') --depth;
    // Deeper commas belong to a type, CHECK or key list. In (a int, b numeric(5,2)) the comma in
    // 5,2 is met at depth 2, so parts end only at the first comma and the last parenthesis.
    if ((t.kind == ',' && depth == 1) || depth == 0) {
      auto part = make_part(trimmed(sql.substr(part_at, t.at - part_at)), sc.take_line_comment());
      if (!part) return std::nullopt;
      parts.push_back(std::move(*part));
      part_at = t.at + 1;
    }
  }
  return parts;
}

std::vector<std::string> column_clauses(std::string_view definition) {
  static constexpr std::array<std::string_view, 6> kClauses = {"check",   "references", "unique",
                                                               "collate", "generated",  "as"};
  std::vector<std::string> out;
  SqlScanner sc(definition);
  (void)sc.next();  // the column's name
  int depth = 0;
  for (SqlToken t = sc.next(); t.kind != 0; t = sc.next()) {
    if (t.kind == '(') ++depth;
    else if (t.kind == ')') --depth;
    if (t.kind != 'w' || depth != 0) continue;
    std::string w = lower(t.raw);
    // GENERATED ALWAYS AS (...) and the short form AS (...) both give a single "generated".
    if (w == "as") w = "generated";
    if (std::ranges::find(kClauses, w) != kClauses.end() && std::ranges::find(out, w) == out.end()) out.push_back(w);
  }
  return out;
}

bool is_primary_key_constraint(std::string_view definition) {
  // The first word decides, after an optional CONSTRAINT and its name: in CONSTRAINT pk PRIMARY
  // KEY it is PRIMARY that gets compared.
  SqlScanner sc(definition);
  SqlToken t = sc.next();
  if (t.kind == 'w' && lower(t.raw) == "constraint") {
    (void)sc.next();  // its name
    t = sc.next();
  }
  return t.kind == 'w' && lower(t.raw) == "primary";
}

std::optional<std::vector<std::string>> table_options(std::string_view sql) {
  SqlScanner sc(sql);
  SqlToken t;
  if (!find_column_list(sc, t)) return std::nullopt;
  for (int depth = 1; depth > 0;) {
    t = sc.next();
    if (t.kind == 0) return std::nullopt;  // unclosed
    if (t.kind == '(') ++depth;
    else if (t.kind == ')') --depth;
  }
  std::vector<std::string> options;
  std::string option;
  for (t = sc.next();; t = sc.next()) {
    if (t.kind == 'w') {
      option += (option.empty() ? "" : " ") + std::string(t.raw);
      continue;
    }
    // For "without rowid,\nStrict" the comma stores "without rowid" and empties `option`, then the
    // end stores "Strict".
    if ((t.kind == ',' || t.kind == 0 || t.kind == ';') && !option.empty()) options.push_back(std::exchange(option, {}));
    else if (t.kind == ',') return std::nullopt;  // a comma with no option before it
    if (t.kind == 0 || t.kind == ';') break;
    if (t.kind != ',') return std::nullopt;
  }
  // An unclosed quote left the loop as a normal end, with the options before it already stored, so
  // it is refused here.
  if (sc.failed()) return std::nullopt;
  return options;
}

bool is_without_rowid(std::string_view option) {
  SqlScanner sc(option);
  // Declarators are evaluated left to right, so these calls read successive tokens. The third must
  // be the end, which turns away WITHOUT ROWID STRICT.
  const SqlToken a = sc.next(), b = sc.next(), end = sc.next();
  return a.kind == 'w' && b.kind == 'w' && end.kind == 0 && lower(a.raw) == "without" && lower(b.raw) == "rowid";
}

}  // namespace qirova::db
