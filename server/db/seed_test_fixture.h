#pragma once
// Test helper for the seed, migration and model-helper tests: a fresh SQLite
// file in its own temporary folder, holding the real schema (no seeds).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/relations_testing.h"
#include "db/migrate.h"
#include "db/schema.h"
#include "db/sqlite.h"
#include "db/test_fixture.h"

namespace qirova::db::testing {

// Removes the folders this test binary made when it exits.
struct TempDirs {
  std::vector<std::filesystem::path> dirs;
  ~TempDirs() {
    std::error_code ec;
    for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
  }
};

inline std::string fresh_db_path(const std::string& tag) {
  static TempDirs made;
  auto dir = fresh_dir(tag);
  made.dirs.push_back(dir);
  return (dir / "t.db").string();
}

inline std::unique_ptr<Db> open_fixture(const std::string& tag) {
  auto d = Db::open(fresh_db_path(tag));
  if (!d) return nullptr;
  if (!migrate_tables(**d, schema_tables())) return nullptr;
  // Its rows name authors and targets that are not stored; relations are tested on their own.
  if (!drop_relations(**d)) return nullptr;
  return std::move(*d);
}

}  // namespace qirova::db::testing
