#include "db/migrate.h"
#include "db/sql_text.h"

#include <fmt/format.h>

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
};

std::string old_column_def(const OldColumn& o) {
  std::string s = quote(o.name);
  if (!o.type.empty()) s += " " + o.type;
  if (o.notnull) s += " NOT NULL";
  if (o.dflt) s += " DEFAULT " + *o.dflt;
  return s;
}

// `kept`: definitions the descriptor does not make, as the stored table wrote them (its other
// columns, then its own table constraints).
std::string create_sql(const Table& t, std::string_view name, const std::vector<std::string>& kept) {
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

Result<std::vector<OldColumn>> read_columns(Tx& tx, const std::string& table) {
  std::vector<OldColumn> cols;
  auto st = tx.query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)",
                     [&](const Row& r) {
                       cols.push_back(OldColumn{r.text(0), r.text(1), r.i64(2) != 0, r.opt_text(3), int(r.i64(4))});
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
      "SELECT m.name, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk FROM sqlite_master AS m, "
      "pragma_table_info(m.name) AS p WHERE m.type = 'table' ORDER BY m.name, p.cid",
      [&](const Row& r) {
        now.columns[r.text(0)].push_back(
            OldColumn{r.text(1), r.text(2), r.i64(3) != 0, r.opt_text(4), int(r.i64(5))});
      });
  if (!st) return std::unexpected(st.error());
  return now;
}

bool has_autoincrement(const std::string& sql) {
  return str::upper(sql).find("AUTOINCREMENT") != std::string::npos;
}

// Whether the stored column differs from its declaration in a way ALTER TABLE cannot fix.
bool differs(const Column& c, const OldColumn& o, int key_pos) {
  if (!str::iequals(o.type, c.type)) return true;
  if (o.notnull != c.has(kNotNull)) return true;
  if (o.dflt.has_value() != c.default_sql.has_value()) return true;
  if (o.dflt && *o.dflt != *c.default_sql) return true;
  int want_pk = c.has(kAutoId) ? 1 : key_pos;
  return o.pk != want_pk;
}

// What a rebuild carries over from the stored table besides its rows: the definitions of the
// columns no descriptor declares and the table's own constraints, as their author wrote them,
// and the statements of the indexes and triggers dropped with it.
struct Carried {
  std::vector<std::string> kept;         // column definitions, then table constraints
  std::vector<std::string> plain_extra;  // the same columns with type, NOT NULL and DEFAULT only
  std::vector<std::string> constraints;  // the table constraints among `kept`
  std::vector<std::string> index_sql;
  std::vector<std::pair<std::string, std::string>> triggers;  // name, statement
};

const TableSqlPart* part_of(const std::vector<TableSqlPart>& parts, std::string_view column) {
  for (const auto& p : parts)
    if (!p.column.empty() && str::iequals(p.column, column)) return &p;
  return nullptr;
}

Carried carried_definitions(const Table& t, const std::vector<OldColumn>& extra, std::string_view stored_sql,
                            std::vector<MigrationReport::NotKept>& not_kept) {
  Carried c;
  auto parts = split_create_table(stored_sql);
  for (const auto& o : extra) {
    const TableSqlPart* p = parts ? part_of(*parts, o.name) : nullptr;
    c.kept.push_back(p ? p->text : old_column_def(o));
    c.plain_extra.push_back(old_column_def(o));
  }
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

Status copy_rows(Tx& tx, const Table& t, const std::vector<OldColumn>& old, const std::vector<OldColumn>& extra,
                 const std::string& tmp) {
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
  for (const auto& o : extra) add(o.name, quote(o.name));
  return tx.exec_script("INSERT INTO " + quote(tmp) + " (" + cols + ") SELECT " + exprs + " FROM " + quote(t.name));
}

// The copy with every kept definition; where those refuse (a CHECK the rows break, a clause
// the new declaration conflicts with), the copy without the constraints, each one reported.
Status make_copy(Tx& tx, const Table& t, const std::vector<OldColumn>& old, const std::vector<OldColumn>& extra,
                 const Carried& carried, std::vector<MigrationReport::NotKept>& not_kept) {
  const std::string tmp = t.name + "__rebuild";
  auto attempt = [&](const std::vector<std::string>& kept) {
    return tx.savepoint([&](Tx& sp) -> Status {
      if (auto r = sp.exec_script("DROP TABLE IF EXISTS " + quote(tmp)); !r) return r;
      if (auto r = sp.exec_script(create_sql(t, tmp, kept)); !r) return r;
      return copy_rows(sp, t, old, extra, tmp);
    });
  };
  auto full = attempt(carried.kept);
  if (full) return {};
  if (carried.kept == carried.plain_extra) return full;
  if (auto r = attempt(carried.plain_extra); !r) return r;
  for (size_t i = 0; i < extra.size(); ++i)
    if (carried.kept[i] != carried.plain_extra[i])
      not_kept.push_back({"column " + extra[i].name, carried.kept[i],
                          "kept with its type, NOT NULL and DEFAULT only: " + full.error().message});
  for (const auto& c : carried.constraints)
    not_kept.push_back({"table constraint", c, "the copy refused it: " + full.error().message});
  return {};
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
                       if (r.text(0) == "index") c.index_sql.push_back(r.text(2));
                       else if (!is_relation_trigger(r.text(1))) c.triggers.emplace_back(r.text(1), r.text(2));
                     },
                     t.name);
  if (!st) return std::unexpected(st.error());
  return c;
}

Status rebuild(Tx& tx, const Table& t, const std::vector<OldColumn>& old, std::string_view stored_sql,
               std::vector<MigrationReport::NotKept>& not_kept) {
  std::optional<int64_t> old_seq;
  auto has_seq = tx.scalar_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence'");
  if (!has_seq) return std::unexpected(has_seq.error());
  if (**has_seq > 0) {
    auto s = tx.scalar_int("SELECT seq FROM sqlite_sequence WHERE name = ?", t.name);
    if (!s) return std::unexpected(s.error());
    old_seq = *s;
  }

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
  for (const auto& sql : carried->index_sql)
    if (auto r = tx.exec_script(sql); !r) return r;
  // Someone's trigger on the table: made again as it was, or named in the log.
  for (const auto& [name, sql] : carried->triggers)
    if (auto r = tx.exec_script(sql); !r) not_kept.push_back({"trigger " + name, sql, r.error().message});
  // Ids are never reused: the counter continues from where the old table left it.
  if (old_seq) {
    auto r = tx.exec("UPDATE sqlite_sequence SET seq = MAX(seq, ?) WHERE name = ?", *old_seq, t.name);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) {
      auto ins = tx.exec("INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)", t.name, *old_seq);
      if (!ins) return std::unexpected(ins.error());
    }
  }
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
    if (differs(c, *o, pos)) p.rebuild = true;
    if (c.has(kAutoId) && !has_autoincrement(*stored.sql)) p.rebuild = true;
  }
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

Status migrate_all(Tx& tx, std::span<const Table* const> tables, MigrationReport& report) {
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
  if (!checked)
    if (auto r = tx.exec_script("PRAGMA application_id = " + std::to_string(kCheckedFileMark)); !r)
      return std::unexpected(r.error().wrap("mark the file"));
  return {};
}

}  // namespace

Status migrate_tables(Db& db, std::span<const Table* const> tables, MigrationReport* report) {
  MigrationReport local;
  MigrationReport& out = report ? *report : local;
  return db.transaction([&](Tx& tx) -> Status {
    out = {};  // a retried transaction starts its report afresh
    return migrate_all(tx, tables, out);
  });
}

}  // namespace qirova::db
