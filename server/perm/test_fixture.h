#pragma once
// Test helper: a fresh SQLite file with the real schema and seeds, bound as the
// permission database.
#include <memory>
#include <string>

#include "db/migrate.h"
#include "db/schema.h"
#include "db/sqlite.h"
#include "db/test_fixture.h"
#include "perm/perm.h"

namespace qirova::perm::testing {

inline std::unique_ptr<db::Db> open_fixture(const std::string& tag) {
  auto dir = db::testing::fresh_dir("perm-" + tag);
  auto d = db::Db::open((dir / "t.db").string());
  if (!d) return nullptr;
  // The real schema, with the two system user groups and the seeded
  // administrator grant to system_admins (the full seeds are slow and unneeded here).
  auto st = db::migrate_tables(**d, db::schema_tables());
  if (st)
    st = (*d)->exec_script(R"sql(
INSERT INTO user_groups (id, name, type, created_by) VALUES ('system_owners', 'Owners', 'system', ''),
  ('system_admins', 'Admins', 'system', '');
INSERT INTO permission_grants (id, permission, subject_type, subject_id, scope_type, scope_id, created_by)
  VALUES ('00000000-0000-4000-8000-000000000001', 'administrator', 'user_group', 'system_admins', 'server', '', 'system');
)sql");
  if (!st) return nullptr;
  return std::move(*d);
}

// Binds a fixture database for one test and drops the cache around it.
struct Bound {
  std::unique_ptr<db::Db> d;
  explicit Bound(const std::string& tag) : d(open_fixture(tag)) {
    BindDatabase(d.get());
    Flush();
  }
  ~Bound() {
    BindDatabase(nullptr);
    Flush();
  }
  db::Db& operator*() { return *d; }
  db::Db* operator->() { return d.get(); }
};

}  // namespace qirova::perm::testing
