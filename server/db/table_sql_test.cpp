// Stored CREATE TABLE statements read into their parts, as a rebuild carries them over.
#include <gtest/gtest.h>

#include "db/table_sql.h"

using namespace qirova;

namespace {

// Puts a whole split into one string for a single comparison. A text that itself ends in a
// newline, as after a line comment, shows up as an empty line.
std::string describe(const std::vector<db::TableSqlPart>& parts) {
  std::string out;
  for (const auto& p : parts) out += (p.column.empty() ? "<constraint>" : p.column) + " = " + p.text + "\n";
  return out;
}

// In the quoting case, the comma in 'x,y' and the parenthesis in 'z)' sit inside literals, "b,c"
// stays one name, and `f``g` gives the column f`g while the text keeps its doubled backtick.
TEST(TableSql, SplitsColumnsAndConstraintsAsWritten) {
  struct Case {
    const char* what;
    std::string sql;
    std::string parts;  // describe()'s text; "<none>" when it does not split
  } cases[] = {
      {"the migration's own form", R"(CREATE TABLE "t" ("id" text, "n" integer NOT NULL DEFAULT 0, PRIMARY KEY ("id")))",
       "id = \"id\" text\nn = \"n\" integer NOT NULL DEFAULT 0\n<constraint> = PRIMARY KEY (\"id\")\n"},
      {"commas inside parentheses, quotes and literals",
       "CREATE TABLE t (a text CHECK (a IN ('x,y', 'z)')), \"b,c\" text DEFAULT 'it''s', [d e] int, `f``g` blob)",
       "a = a text CHECK (a IN ('x,y', 'z)'))\nb,c = \"b,c\" text DEFAULT 'it''s'\nd e = [d e] int\nf`g = `f``g` blob\n"},
      {"table constraints by keyword; a quoted name is a column",
       "CREATE TABLE t (x int, CONSTRAINT pos CHECK (x > 0), UNIQUE (x), FOREIGN KEY (x) REFERENCES o(id), \"check\" "
       "int)",
       "x = x int\n<constraint> = CONSTRAINT pos CHECK (x > 0)\n<constraint> = UNIQUE (x)\n<constraint> = FOREIGN KEY "
       "(x) REFERENCES o(id)\ncheck = \"check\" int\n"},
      {"a line comment keeps its end of line", "CREATE TABLE t (a int -- the count\n, b /* note, here */ text)",
       "a = a int -- the count\n\nb = b /* note, here */ text\n"},
      {"no column list", "CREATE TABLE t AS SELECT 1", "<none>"},
      {"unclosed", "CREATE TABLE t (a int, b text", "<none>"},
      {"unclosed quote", "CREATE TABLE t (a int DEFAULT 'x)", "<none>"},
  };
  for (const auto& c : cases) {
    auto parts = db::split_create_table(c.sql);
    EXPECT_EQ(parts ? describe(*parts) : "<none>", c.parts) << c.what;
  }
}

// Expected clauses stand in the order of the definition. Keywords, quoted names and literals must
// stay apart: a column named "check" with the default 'unique' yields no clause at all.
TEST(TableSql, NamesTheClausesBeyondTypeNotNullAndDefault) {
  struct Case {
    std::string definition;
    std::vector<std::string> clauses;
  } cases[] = {
      {R"("n" integer NOT NULL DEFAULT (1 + 2))", {}},
      {R"("id" integer PRIMARY KEY AUTOINCREMENT)", {}},
      {"note text CHECK (length(note) < 9) COLLATE NOCASE", {"check", "collate"}},
      {"owner text REFERENCES users(id) UNIQUE", {"references", "unique"}},
      {"total int GENERATED ALWAYS AS (a + b) STORED", {"generated"}},
      {"\"check\" text DEFAULT 'unique'", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(db::column_clauses(c.definition), c.clauses) << c.definition;
  EXPECT_TRUE(db::is_primary_key_constraint("PRIMARY KEY (\"id\")"));
  // The named form has the function step over CONSTRAINT and pk before it meets PRIMARY.
  EXPECT_TRUE(db::is_primary_key_constraint("CONSTRAINT pk PRIMARY KEY (a, b)"));
  EXPECT_FALSE(db::is_primary_key_constraint("CHECK (a > 0)"));
}

// The literal ')' inside a CHECK must not close the column list early. A comment between two words
// shrinks to one blank while their case is kept, so the third case expects "without rowid" next to
// "Strict".
TEST(TableSql, ReadsTheTableOptionsAfterTheColumnList) {
  struct Case {
    std::string sql;
    std::string options;  // joined by " | "; "<none>" when unreadable
  } cases[] = {
      {"CREATE TABLE t (a int)", ""},
      {"CREATE TABLE t (a int PRIMARY KEY, b text CHECK (b <> ')')) WITHOUT ROWID", "WITHOUT ROWID"},
      {"CREATE TABLE t (a int PRIMARY KEY) without  /* c */ rowid,\nStrict", "without rowid | Strict"},
      {"CREATE TABLE t (a int) STRICT -- done", "STRICT"},
      {"CREATE TABLE t (a int) , STRICT", "<none>"},
      {"CREATE TABLE t (a int) STRICT (x)", "<none>"},
      {"CREATE TABLE t (a int", "<none>"},
      {"CREATE TABLE t AS SELECT 1", "<none>"},
      {"CREATE TABLE t (a int) STRICT 'x", "<none>"},
  };
  for (const auto& c : cases) {
    auto options = db::table_options(c.sql);
    std::string got = options ? "" : "<none>";
    if (options)
      for (const auto& o : *options) got += (got.empty() ? "" : " | ") + o;
    EXPECT_EQ(got, c.options) << c.sql;
  }
  EXPECT_TRUE(db::is_without_rowid("WITHOUT ROWID"));
  // table_options already drops comments between words, but the function scans its argument again
  // and so accepts raw text as well.
  EXPECT_TRUE(db::is_without_rowid("without /* x */ RowId"));
  EXPECT_FALSE(db::is_without_rowid("STRICT"));
  // The option must be exactly two words: a third one fails, and so does a missing second.
  EXPECT_FALSE(db::is_without_rowid("WITHOUT ROWID STRICT"));
  EXPECT_FALSE(db::is_without_rowid("WITHOUT"));
}

}  // namespace
