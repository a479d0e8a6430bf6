#pragma once
// Test helper for the seed, migration and model-helper tests: a fresh SQLite
// file in its own temporary folder, holding the real schema (no seeds).
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/migrate.h"
#include "db/schema.h"
#include "db/sqlite.h"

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
  static std::atomic<int> counter{0};
  static TempDirs made;
  auto dir = std::filesystem::temp_directory_path() /
             ("qirova-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  made.dirs.push_back(dir);
  return (dir / "t.db").string();
}

inline std::unique_ptr<Db> open_fixture(const std::string& tag) {
  auto d = Db::open(fresh_db_path(tag));
  if (!d) return nullptr;
  if (!migrate_tables(**d, schema_tables())) return nullptr;
  return std::move(*d);
}

}  // namespace qirova::db::testing
