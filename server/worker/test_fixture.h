#pragma once
// Test helper for the writer and retention tests: a fresh SQLite file with the
// whole schema in its own temporary folder (with an uploads folder beside it),
// and a log capture.
#include <filesystem>
#include <memory>
#include <string>

#include "common/log_capture.h"
#include "db/relations_testing.h"
#include "db/init.h"
#include "db/migrate.h"
#include "db/schema.h"
#include "db/sqlite.h"
#include "db/test_fixture.h"

namespace qirova::worker::fixture {

struct TempDb {
  std::filesystem::path dir;
  std::unique_ptr<db::Db> db;
  std::filesystem::path uploads() const { return dir / "uploads"; }
  ~TempDb() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

inline std::unique_ptr<TempDb> open_temp_db(const std::string& tag) {
  auto t = std::make_unique<TempDb>();
  t->dir = db::testing::fresh_dir(tag);
  std::filesystem::create_directories(t->dir / "uploads");
  auto d = db::Db::open((t->dir / "t.db").string());
  if (!d) return nullptr;
  t->db = std::move(*d);
  db::apply_pragmas(*t->db);
  if (!db::migrate_tables(*t->db, db::schema_tables())) return nullptr;
  // Rows of these tests name authors and targets that are not stored; relations are tested on their own.
  if (!db::testing::drop_relations(*t->db)) return nullptr;
  if (!db::testing::add_message_store_indexes(*t->db)) return nullptr;
  return t;
}

using log::LogCapture;

}  // namespace qirova::worker::fixture
