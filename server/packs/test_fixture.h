#pragma once
// A fresh SQLite file with the real schema and small helpers for pack rows.
#include <filesystem>
#include <memory>
#include <string>

#include "db/relations_testing.h"
#include "db/migrate.h"
#include "db/schema.h"
#include "db/sqlite.h"
#include "db/test_fixture.h"

namespace qirova::packs::testing {

struct PackDb {
  std::filesystem::path dir;
  std::unique_ptr<db::Db> d;
  explicit PackDb(const std::string& tag) : dir(db::testing::fresh_dir("packs-" + tag)) {
    auto o = db::Db::open((dir / "t.db").string());
    if (!o) throw std::runtime_error(o.error().message);
    d = std::move(*o);
    auto st = db::migrate_tables(*d, db::schema_tables());
    if (!st) throw std::runtime_error(st.error().message);
    // Rows of these tests name authors and targets that are not stored; relations are tested on their own.
    if (auto r = db::testing::drop_relations(*d); !r) throw std::runtime_error(r.error().message);
  }
  ~PackDb() { std::filesystem::remove_all(dir); }
  db::Db& operator*() { return *d; }
  void exec(const std::string& sql) {
    auto st = d->exec_script(sql);
    if (!st) throw std::runtime_error(st.error().message + ": " + sql);
  }
  // kind: "sticker" or "sound".
  void pack(const std::string& kind, const std::string& id, const std::string& visibility, int active = 1) {
    exec("INSERT INTO " + kind + "_packs (id, name, visibility, is_active, created_at, updated_at) VALUES ('" + id +
         "', 'p', '" + visibility + "', " + std::to_string(active) + ", '2026-01-01', '2026-01-01')");
  }
  void item(const std::string& kind, const std::string& id, const std::string& pack, int active = 1) {
    exec("INSERT INTO " + kind + "s (id, pack_id, name, file_url, is_active, created_at, updated_at) VALUES ('" + id +
         "', '" + pack + "', 'n', '/uploads/x.png', " + std::to_string(active) + ", '2026-01-01', '2026-01-01')");
  }
  int64_t count(const std::string& sql) {
    auto n = d->scalar_int(sql);
    return n && *n ? **n : -1;
  }
};

}  // namespace qirova::packs::testing
