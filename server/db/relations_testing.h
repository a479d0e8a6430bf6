#pragma once
// For tests of other subjects whose fixture rows name rows they never store (an
// author without an account, a sticker without its pack): drops the relation
// triggers from the test's own database. The relations have their own tests.
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace qirova::db::testing {

inline Status drop_relations(Db& db) {
  for (std::string schema : {"main", "temp"}) {
    std::vector<std::string> names;
    auto st = db.query("SELECT name FROM " + schema + ".sqlite_master WHERE type = 'trigger' AND substr(name, 1, 4) = 'rel_'",
                       [&](const Row& r) { names.push_back(r.text(0)); });
    if (!st) return st;
    for (const auto& n : names)
      if (auto r = db.exec_script("DROP TRIGGER " + schema + ".\"" + n + "\""); !r) return r;
  }
  return {};
}

}  // namespace qirova::db::testing
