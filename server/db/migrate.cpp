#include "db/migrate.h"
#include "db/sql_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/encoding.h"
#include "db/relations.h"
#include "db/table_sql.h"

namespace qirova::db {
namespace {

std::string column_def(const Column& c) {
  std::string s = quote(c.name) + " " + c.type;
  if (c.has(kAutoId)) s += " PRIMARY KEY AUTOINCREMENT";
  if (c.has(kNotNull)) s += " NOT NULL";
  if (c.default_sql) s += " DEFAULT " + *c.default_sql;
  return s;
}

std::vector<const Column*> key_columns(const Table& t) {
  std::vector<const Column*> keys;
  for (const auto& c : t.columns)
    if (c.has(kKey)) keys.push_back(&c);
  return keys;
}

// A column as the database has it.
struct OldColumn {
  std::string name, type;
  bool notnull = false;
  std::optional<std::string> dflt;
  int pk = 0;
  int hidden = 0;  // pragma_table_xinfo's: 2 a VIRTUAL generated column, 3 a STORED one
  bool generated() const { return hidden == 2 || hidden == 3; }
};

std::string old_column_def(const OldColumn& o) {
  std::string s = quote(o.name);
  if (!o.type.empty()) s += " " + o.type;
  if (o.notnull) s += " NOT NULL";
  if (o.dflt) s += " DEFAULT " + *o.dflt;
  return s;
}

// `kept`: definitions the descriptor does not make, as the stored table wrote them (its other
// columns, then its own table constraints); `options`: the table options it keeps (STRICT).
std::string create_sql(const Table& t, std::string_view name, const std::vector<std::string>& kept,
                       const std::vector<std::string>& options = {}) {
  std::string s = "CREATE TABLE " + quote(name) + " (";
  bool first = true;
  for (const auto& c : t.columns) {
    if (!first) s += ", ";
    first = false;
    s += column_def(c);
  }
  for (const auto& k : kept) s += ", " + k;
  auto keys = key_columns(t);
  if (!keys.empty()) {
    s += ", PRIMARY KEY (";
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i) s += ", ";
      s += quote(keys[i]->name);
    }
    s += ")";
  }
  s += ")";
  for (size_t i = 0; i < options.size(); ++i) s += (i ? ", " : " ") + options[i];
  return s;
}

// The value a NOT NULL column takes where older rows have none.
std::string fill_sql(const Column& c) {
  if (c.default_sql && *c.default_sql != "NULL") return *c.default_sql;
  std::string type = str::lower(c.type);
  if (type == "integer" || type == "real" || type == "numeric") return "0";
  if (type == "blob") return "X''";
  return "''";
}

// pragma_table_info leaves generated columns out; xinfo has them (hidden 1 is a virtual
// table's own hidden column, which no stored table has).
Result<std::vector<OldColumn>> read_columns(Tx& tx, const std::string& table) {
  std::vector<OldColumn> cols;
  auto st = tx.query("SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?) WHERE hidden <> 1",
                     [&](const Row& r) {
                       cols.push_back(OldColumn{r.text(0), r.text(1), r.i64(2) != 0, r.opt_text(3), int(r.i64(4)),
                                                int(r.i64(5))});
                     },
                     table);
  if (!st) return std::unexpected(st.error());
  return cols;
}

// What sqlite_master says before a migration of all tables, read in two queries: a start
// asked it once per table and once per index, and each of those questions read it whole.
// It stays true for a table as long as that table's own migration changes nothing.
struct SchemaNow {
  std::unordered_map<std::string, std::string> table_sql;
  std::unordered_map<std::string, std::vector<OldColumn>> columns;
  std::unordered_set<std::string> indexes;
  StoredTriggers relation_triggers;
};

Result<SchemaNow> read_schema(Tx& tx) {
  SchemaNow now;
  auto st = tx.query("SELECT type, name, sql FROM sqlite_master WHERE type IN ('table', 'index', 'trigger')",
                     [&](const Row& r) {
                       const std::string type = r.text(0);
                       if (type == "index") now.indexes.insert(r.text(1));
                       else if (type == "table") now.table_sql.emplace(r.text(1), r.opt_text(2).value_or(""));
                       else if (is_relation_trigger(r.text(1))) now.relation_triggers.emplace(r.text(1), r.text(2));
                     });
  if (!st) return std::unexpected(st.error());
  st = tx.query(
      "SELECT m.name, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk, p.hidden FROM sqlite_master AS m, "
      "pragma_table_xinfo(m.name) AS p WHERE m.type = 'table' AND p.hidden <> 1 ORDER BY m.name, p.cid",
      [&](const Row& r) {
        now.columns[r.text(0)].push_back(
            OldColumn{r.text(1), r.text(2), r.i64(3) != 0, r.opt_text(4), int(r.i64(5)), int(r.i64(6))});
      });
  if (!st) return std::unexpected(st.error());
  return now;
}

bool has_autoincrement(const std::string& sql) {
  return str::upper(sql).find("AUTOINCREMENT") != std::string::npos;
}

// Whether the stored column differs from its declaration in a way ALTER TABLE cannot fix.
// `strict`: the table is STRICT, whose key columns are NOT NULL whatever their definition says.
bool differs(const Column& c, const OldColumn& o, int key_pos, bool strict) {
  if (!str::iequals(o.type, c.type)) return true;
  const bool implied = strict && o.notnull && (key_pos > 0 || c.has(kAutoId));
  if (o.notnull != c.has(kNotNull) && !implied) return true;
  if (o.dflt.has_value() != c.default_sql.has_value()) return true;
  if (o.dflt && *o.dflt != *c.default_sql) return true;
  int want_pk = c.has(kAutoId) ? 1 : key_pos;
  return o.pk != want_pk;
}

// What a rebuild carries over from the stored table besides its rows: the definitions of the
// columns no descriptor declares and the table's own constraints and options, as their author
// wrote them, and the statements of the indexes and triggers dropped with it.
struct Carried {
  std::vector<std::string> kept;         // column definitions, then table constraints
  std::vector<std::string> plain_extra;  // the same columns with type, NOT NULL and DEFAULT only (generated: as written)
  std::vector<std::string> bare_extra;   // every one a plain column (a generated one then holds its values)
  std::vector<bool> generated;           // per extra column: made generated by `kept` and `plain_extra`
  std::vector<std::string> constraints;  // the table constraints among `kept`
  std::vector<std::string> options;      // table options kept (STRICT)
  std::vector<std::pair<std::string, std::string>> indexes;   // name, statement
  std::vector<std::pair<std::string, std::string>> triggers;  // name, statement
};

const TableSqlPart* part_of(const std::vector<TableSqlPart>& parts, std::string_view column) {
  for (const auto& p : parts)
    if (!p.column.empty() && str::iequals(p.column, column)) return &p;
  return nullptr;
}

// The stored table's options: a declared table is made again with a rowid, which the server's
// statements (ORDER BY ..., rowid) and its change watch (SQLite's update hook) rely on.
void carried_options(std::string_view stored_sql, Carried& c, std::vector<MigrationReport::NotKept>& not_kept) {
  auto options = table_options(stored_sql);
  if (!options) return;
  for (const auto& o : *options) {
    if (is_without_rowid(o))
      not_kept.push_back({"table option " + o, o,
                          "made again as a rowid table: the server reads its rows in rowid order and watches their "
                          "changes by rowid"});
    else
      c.options.push_back(o);
  }
}

void carried_columns(const std::vector<OldColumn>& extra, const std::optional<std::vector<TableSqlPart>>& parts,
                     Carried& c, std::vector<MigrationReport::NotKept>& not_kept) {
  for (const auto& o : extra) {
    const TableSqlPart* p = parts ? part_of(*parts, o.name) : nullptr;
    c.kept.push_back(p ? p->text : old_column_def(o));
    c.bare_extra.push_back(old_column_def(o));
    c.generated.push_back(o.generated() && p);
    c.plain_extra.push_back(c.generated.back() ? p->text : old_column_def(o));
    if (o.generated() && !p)
      not_kept.push_back({"column " + o.name, old_column_def(o),
                          "kept as a plain column holding the values it had: the stored statement that generates it "
                          "could not be read"});
  }
}

Carried carried_definitions(const Table& t, const std::vector<OldColumn>& extra, std::string_view stored_sql,
                            std::vector<MigrationReport::NotKept>& not_kept) {
  Carried c;
  auto parts = split_create_table(stored_sql);
  carried_columns(extra, parts, c, not_kept);
  carried_options(stored_sql, c, not_kept);
  if (!parts) return c;
  for (const auto& p : *parts) {
    if (p.column.empty()) {
      if (is_primary_key_constraint(p.text)) continue;  // the descriptor's key takes its place
      c.constraints.push_back(p.text);
      c.kept.push_back(p.text);
      continue;
    }
    // A declared column is made as declared: a clause someone added to it is not.
    if (!t.column(p.column)) continue;
    auto clauses = column_clauses(p.text);
    if (!clauses.empty())
      not_kept.push_back({"column " + p.column, p.text,
                          fmt::format("the column is made as declared, without its {}", fmt::join(clauses, ", "))});
  }
  return c;
}

// `generated`: per extra column, whether the copy computes it (it is then not inserted).
Status copy_rows(Tx& tx, const Table& t, const std::vector<OldColumn>& old, const std::vector<OldColumn>& extra,
                 const std::vector<bool>& generated, const std::string& tmp) {
  std::string cols, exprs;
  auto add = [&](const std::string& col, const std::string& expr) {
    if (!cols.empty()) cols += ", ", exprs += ", ";
    cols += quote(col);
    exprs += expr;
  };
  for (const auto& c : t.columns) {
    bool present = false;
    for (const auto& o : old) present = present || o.name == c.name;
    if (present) {
      if (c.has(kNotNull)) add(c.name, "COALESCE(" + quote(c.name) + ", " + fill_sql(c) + ")");
      else add(c.name, quote(c.name));
    } else if (c.has(kNotNull)) {
      add(c.name, fill_sql(c));
    }
  }
  for (size_t i = 0; i < extra.size(); ++i)
    if (!generated[i]) add(extra[i].name, quote(extra[i].name));
  return tx.exec_script("INSERT INTO " + quote(tmp) + " (" + cols + ") SELECT " + exprs + " FROM " + quote(t.name));
}

// One form of the copy: which definitions it carries and whether with the table's options.
struct CopyForm {
  const std::vector<std::string>* defs;
  bool options, generated;
};

// The forms a copy is tried in, the fullest first: each later one leaves out more of what
// the stored table had (the options, then every constraint, then the generated columns).
std::vector<CopyForm> copy_forms(const Carried& c) {
  const bool options = !c.options.empty(), clauses = c.kept != c.plain_extra;
  const bool generated = std::ranges::find(c.generated, true) != c.generated.end();
  std::vector<CopyForm> forms{{&c.kept, true, true}};
  if (options) forms.push_back({&c.kept, false, true});
  if (clauses) forms.push_back({&c.plain_extra, true, true});
  if (clauses && options) forms.push_back({&c.plain_extra, false, true});
  if (generated) forms.push_back({&c.bare_extra, false, false});
  return forms;
}

// What the form the copy was made in left out of the fullest one, each thing named.
void name_left_out(const Carried& c, const std::vector<OldColumn>& extra, const CopyForm& made,
                   const std::string& refusal, std::vector<MigrationReport::NotKept>& not_kept) {
  for (size_t i = 0; i < extra.size(); ++i) {
    if ((*made.defs)[i] == c.kept[i]) continue;
    not_kept.push_back({"column " + extra[i].name, c.kept[i],
                        (c.generated[i] && !made.generated
                             ? "kept as a plain column holding the values it had: "
                             : "kept with its type, NOT NULL and DEFAULT only: ") +
                            refusal});
  }
  if (made.defs != &c.kept)
    for (const auto& k : c.constraints) not_kept.push_back({"table constraint", k, "the copy refused it: " + refusal});
  if (!made.options)
    for (const auto& o : c.options) not_kept.push_back({"table option " + o, o, "the copy refused it: " + refusal});
}

// The copy with every kept definition; where those refuse (a CHECK the rows break, a clause
// the new declaration conflicts with, an option the declared types break), the copy in the
// fullest form that takes the rows, each thing left out reported.
Status make_copy(Tx& tx, const Table& t, const std::vector<OldColumn>& old, const std::vector<OldColumn>& extra,
                 const Carried& carried, std::vector<MigrationReport::NotKept>& not_kept) {
  const std::string tmp = t.name + "__rebuild";
  const std::vector<bool> none(extra.size(), false);
  auto attempt = [&](const CopyForm& f) {
    return tx.savepoint([&](Tx& sp) -> Status {
      if (auto r = sp.exec_script("DROP TABLE IF EXISTS " + quote(tmp)); !r) return r;
      static const std::vector<std::string> kNoOptions;
      if (auto r = sp.exec_script(create_sql(t, tmp, *f.defs, f.options ? carried.options : kNoOptions)); !r)
        return r;
      return copy_rows(sp, t, old, extra, f.generated ? carried.generated : none, tmp);
    });
  };
  const auto forms = copy_forms(carried);
  Status first = attempt(forms[0]);
  if (first) return {};
  Status last = first;
  for (size_t i = 1; i < forms.size(); ++i) {
    last = attempt(forms[i]);
    if (!last) continue;
    name_left_out(carried, extra, forms[i], first.error().message, not_kept);
    return {};
  }
  return last;
}

// Set for the rename of a rebuilt copy only: SQLite then neither checks nor rewrites the views
// and triggers of the schema, which name the table as the copy takes its name.
class LegacyRename {
 public:
  explicit LegacyRename(Tx& tx) : tx_(tx) { on_ = bool(tx_.exec_script("PRAGMA legacy_alter_table = ON")); }
  ~LegacyRename() {
    if (on_) (void)tx_.exec_script("PRAGMA legacy_alter_table = OFF");
  }
  LegacyRename(const LegacyRename&) = delete;
  LegacyRename& operator=(const LegacyRename&) = delete;

 private:
  Tx& tx_;
  bool on_ = false;
};

Result<Carried> read_carried(Tx& tx, const Table& t, const std::vector<OldColumn>& extra,
                             std::string_view stored_sql, std::vector<MigrationReport::NotKept>& not_kept) {
  Carried c = carried_definitions(t, extra, stored_sql, not_kept);
  // Indexes and triggers of the old table are dropped with it; keep their statements to restore them.
  auto st = tx.query("SELECT type, name, sql FROM sqlite_master WHERE type IN ('index', 'trigger') AND tbl_name = ? "
                     "AND sql IS NOT NULL ORDER BY rowid",
                     [&](const Row& r) {
                       if (r.text(0) == "index") c.indexes.emplace_back(r.text(1), r.text(2));
                       else if (!is_relation_trigger(r.text(1))) c.triggers.emplace_back(r.text(1), r.text(2));
                     },
                     t.name);
  if (!st) return std::unexpected(st.error());
  return c;
}

Result<std::optional<int64_t>> read_sequence(Tx& tx, const Table& t) {
  auto has_seq = tx.scalar_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence'");
  if (!has_seq) return std::unexpected(has_seq.error());
  if (**has_seq == 0) return std::optional<int64_t>{};
  auto s = tx.scalar_int("SELECT seq FROM sqlite_sequence WHERE name = ?", t.name);
  if (!s) return std::unexpected(s.error());
  return *s;
}

// Ids are never reused: the counter continues from where the old table left it.
Status restore_sequence(Tx& tx, const Table& t, int64_t old_seq) {
  auto r = tx.exec("UPDATE sqlite_sequence SET seq = MAX(seq, ?) WHERE name = ?", old_seq, t.name);
  if (!r) return std::unexpected(r.error());
  if (*r == 0) {
    auto ins = tx.exec("INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)", t.name, old_seq);
    if (!ins) return std::unexpected(ins.error());
  }
  return {};
}

// Runs with foreign keys off (migrate_tables): the DROP below then deletes nothing through
// another table's REFERENCES, and the references are checked once, before the commit.
Status rebuild(Tx& tx, const Table& t, const std::vector<OldColumn>& old, std::string_view stored_sql,
               std::vector<MigrationReport::NotKept>& not_kept) {
  auto old_seq = read_sequence(tx, t);
  if (!old_seq) return std::unexpected(old_seq.error());

  std::vector<OldColumn> extra;
  for (const auto& o : old)
    if (!t.column(o.name)) extra.push_back(o);
  auto carried = read_carried(tx, t, extra, stored_sql, not_kept);
  if (!carried) return std::unexpected(carried.error());

  if (auto r = make_copy(tx, t, old, extra, *carried, not_kept); !r) return r;
  if (auto r = tx.exec_script("DROP TABLE " + quote(t.name)); !r) return r;
  {
    LegacyRename legacy(tx);
    if (auto r = tx.exec_script("ALTER TABLE " + quote(t.name + "__rebuild") + " RENAME TO " + quote(t.name)); !r)
      return r;
  }
  // Someone's index or trigger on the table: made again as it was, or named in the log (an
  // index on a column the copy could not keep, a UNIQUE the rows no longer meet). Only a
  // statement SQLite cannot make is left out; a full disk, an I/O error or a lack of memory
  // fails the migration (SQLite may have rolled the transaction back).
  auto remake = [&](std::string what, const std::string& sql) -> Status {
    auto r = tx.exec_script(sql);
    if (r) return {};
    if (r.error().code != "SQLITE_ERROR" && !r.error().code.starts_with("SQLITE_CONSTRAINT"))
      return std::unexpected(r.error().wrap("make again " + what));
    not_kept.push_back({std::move(what), sql, r.error().message});
    return {};
  };
  for (const auto& [name, sql] : carried->indexes)
    if (auto r = remake("index " + name, sql); !r) return r;
  for (const auto& [name, sql] : carried->triggers)
    if (auto r = remake("trigger " + name, sql); !r) return r;
  if (*old_seq)
    if (auto r = restore_sequence(tx, t, **old_seq); !r) return r;
  return {};
}

// `now`: the indexes there were before the migration, for a table that was not rebuilt.
Status ensure_indexes(Tx& tx, const Table& t, const SchemaNow* now, std::vector<std::string>* added) {
  for (const auto& ix : t.indexes) {
    if (now && now->indexes.contains(ix.name)) continue;
    auto n = tx.scalar_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?", ix.name);
    if (!n) return std::unexpected(n.error());
    if (**n > 0) continue;
    std::string cols;
    for (const auto& c : ix.columns) {
      if (!cols.empty()) cols += ", ";
      auto sp = c.find(' ');
      if (sp == std::string::npos) cols += quote(c);
      else cols += quote(c.substr(0, sp)) + c.substr(sp);
    }
    std::string sql = std::string(ix.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + quote(ix.name) + " ON " +
                      quote(t.name) + " (" + cols + ")";
    if (auto r = tx.exec_script(sql); !r) return std::unexpected(r.error().wrap("create index " + ix.name));
    if (added) added->push_back(ix.name);
  }
  return {};
}

}  // namespace

std::string create_table_sql(const Table& t) { return create_sql(t, t.name, {}); }

namespace {

// A table as the file holds it (no statement: not there).
struct Stored {
  std::optional<std::string> sql;
  std::vector<OldColumn> columns;
};

// `now`: sqlite_master as read before the migration began.
Result<Stored> stored_table(Tx& tx, const Table& t, SchemaNow& now) {
  Stored s;
  auto it = now.table_sql.find(t.name);
  if (it == now.table_sql.end()) return s;
  s.sql = it->second;
  if (auto c = now.columns.find(t.name); c != now.columns.end()) {
    s.columns = std::move(c->second);  // read once, by this table's migration only
    return s;
  }
  auto cols = read_columns(tx, t.name);
  if (!cols) return std::unexpected(cols.error());
  s.columns = std::move(*cols);
  return s;
}

// What a stored table needs: a rebuild, or only columns added.
struct Plan {
  bool rebuild = false;
  std::vector<const Column*> to_add;
};

Plan plan_table(const Table& t, const Stored& stored) {
  Plan p;
  // A table the file does not have yet has no stored SQL (and no options).
  const auto options = stored.sql ? table_options(*stored.sql) : std::nullopt;
  auto has_option = [&](auto&& pred) { return options && std::ranges::any_of(*options, pred); };
  const bool strict = has_option([](const std::string& o) { return str::iequals(o, "STRICT"); });
  int key_pos = 0;
  for (const auto& c : t.columns) {
    int pos = c.has(kKey) ? ++key_pos : 0;
    const OldColumn* o = nullptr;
    for (const auto& oc : stored.columns)
      if (oc.name == c.name) o = &oc;
    if (!o) {
      // ALTER TABLE cannot add key columns, nor NOT NULL columns without a default.
      if (c.has(kKey) || c.has(kAutoId) || (c.has(kNotNull) && !c.default_sql)) p.rebuild = true;
      else p.to_add.push_back(&c);
      continue;
    }
    if (differs(c, *o, pos, strict)) p.rebuild = true;
    if (c.has(kAutoId) && !has_autoincrement(*stored.sql)) p.rebuild = true;
  }
  // A declared table made WITHOUT ROWID by hand: the server needs its rowid back.
  if (has_option(is_without_rowid)) p.rebuild = true;
  return p;
}

Status apply_plan(Tx& tx, const Table& t, const Stored& stored, const Plan& p, const SchemaNow* now,
                  MigrationReport::TableChange& change) {
  if (!stored.sql) {
    change.created = true;
    if (auto r = tx.exec_script(create_table_sql(t)); !r) return r;
    return ensure_indexes(tx, t, nullptr, nullptr);
  }
  if (p.rebuild) {
    change.rebuilt = true;
    if (auto r = rebuild(tx, t, stored.columns, *stored.sql, change.not_kept); !r) return r;
  } else {
    for (const Column* c : p.to_add) {
      if (auto r = tx.exec_script("ALTER TABLE " + quote(t.name) + " ADD COLUMN " + column_def(*c)); !r) return r;
      change.columns_added.push_back(c->name);
    }
  }
  // A rebuilt table got back the indexes it had; those it never had are new.
  return ensure_indexes(tx, t, p.rebuild ? nullptr : now, &change.indexes_added);
}

// Foreign keys are off for the migration's transaction (migrate_tables); inside a transaction
// opened before it they cannot be switched off, and a rebuild's DROP TABLE would then delete
// or refuse through another table's REFERENCES.
Status foreign_keys_off(Tx& tx) {
  auto on = tx.scalar_int("PRAGMA foreign_keys");
  if (!on) return std::unexpected(on.error());
  if (on->value_or(0) == 0) return {};
  return fail("foreign keys are enforced inside an open transaction: a table rebuild would apply them");
}

// What SQLite's foreign_key_check finds after a migration that rebuilt or purged: reported,
// never deleted (the rows are someone's own, and their references may be mended by hand).
void check_references(Tx& tx, MigrationReport& report) {
  constexpr size_t kRowidsNamed = 20;
  std::vector<MigrationReport::BrokenReferences>& out = report.broken_references;
  auto st = tx.query("PRAGMA foreign_key_check", [&](const Row& r) {
    const std::string table = r.text(0), parent = r.text(2);
    auto it = std::ranges::find_if(out, [&](const auto& b) { return b.table == table && b.parent == parent; });
    if (it == out.end()) {
      out.push_back(MigrationReport::BrokenReferences{table, parent, 0, {}});
      it = std::prev(out.end());
    }
    ++it->rows;
    if (!r.is_null(1) && it->rowids.size() < kRowidsNamed) it->rowids.push_back(r.i64(1));
  });
  if (!st) report.reference_check_error = st.error().message;
}

Status migrate_all(Tx& tx, std::span<const Table* const> tables, MigrationReport& report, bool references) {
  auto now = read_schema(tx);
  if (!now) return std::unexpected(now.error().wrap("read the schema"));
  std::vector<Stored> stored;
  std::vector<Plan> plans;
  bool rebuilds = false;
  for (const Table* t : tables) {
    auto s = stored_table(tx, *t, *now);
    if (!s) return std::unexpected(s.error().wrap("migrate " + t->name));
    plans.push_back(plan_table(*t, *s));
    rebuilds = rebuilds || (s->sql && plans.back().rebuild);
    stored.push_back(std::move(*s));
  }
  if (rebuilds)
    if (auto r = foreign_keys_off(tx); !r) return std::unexpected(r.error().wrap("rebuild a table"));
  // A rebuild drops a table, its relation triggers with it: all of them are set aside and
  // installed again after the tables, as declared (the operator's own are restored as they were).
  if (rebuilds)
    if (auto r = drop_relation_triggers(tx); !r) return std::unexpected(r.error().wrap("set the relations aside"));
  for (size_t i = 0; i < tables.size(); ++i) {
    MigrationReport::TableChange change;
    change.table = tables[i]->name;
    if (auto r = apply_plan(tx, *tables[i], stored[i], plans[i], &*now, change); !r)
      return std::unexpected(r.error().wrap("migrate " + tables[i]->name));
    if (change.created || change.rebuilt || !change.columns_added.empty() || !change.indexes_added.empty() ||
        !change.not_kept.empty())
      report.tables.push_back(std::move(change));
  }
  // After every table: a relation's purge needs the named table.
  auto marked = tx.scalar_int("PRAGMA application_id");
  if (!marked) return std::unexpected(marked.error().wrap("read the file's mark"));
  const bool checked = marked->value_or(0) == kCheckedFileMark;
  if (auto r = install_relations(tx, tables, now->relation_triggers, rebuilds, &report.relations, !checked); !r)
    return std::unexpected(r.error().wrap("install relations"));
  // After the relations' purge (its deletions are counted by the tallies' triggers, when present):
  // a file that was not checked is counted again, as are tallies that are missing or not as declared.
  if (auto r = ensure_message_tallies(tx, !checked && report.relations.rechecked, &report.tallies); !r)
    return std::unexpected(r.error().wrap("message tallies"));
  if (!checked)
    if (auto r = tx.exec_script("PRAGMA application_id = " + std::to_string(kCheckedFileMark)); !r)
      return std::unexpected(r.error().wrap("mark the file"));
  if (references && (rebuilds || !report.relations.removed.empty())) check_references(tx, report);
  return {};
}

}  // namespace

// SQLite's way to change a table's definition: foreign keys off outside the transaction (a
// rebuild's DROP TABLE would otherwise delete, null or refuse the rows of every table that
// REFERENCES it), the change inside it, foreign_key_check before the commit, then the
// setting back as it was.
Status migrate_tables(Db& db, std::span<const Table* const> tables, MigrationReport* report) {
  MigrationReport local;
  MigrationReport& out = report ? *report : local;
  auto enforced = db.scalar_int("PRAGMA foreign_keys");
  if (!enforced) return std::unexpected(enforced.error().wrap("read the foreign keys setting"));
  const bool references = enforced->value_or(0) != 0;
  if (references)
    if (auto r = db.exec_script("PRAGMA foreign_keys = OFF"); !r) return std::unexpected(r.error().wrap("migration"));
  Status st = db.transaction([&](Tx& tx) -> Status {
    out = {};  // a retried transaction starts its report afresh
    return migrate_all(tx, tables, out, references);
  });
  if (references)
    if (auto r = db.exec_script("PRAGMA foreign_keys = ON"); !r && st)
      return std::unexpected(r.error().wrap("foreign keys on after the migration"));
  return st;
}

}  // namespace qirova::db
