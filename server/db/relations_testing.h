#pragma once
// For tests of other subjects whose fixture rows name rows they never store (an
// author without an account, a sticker without its pack): drops the relation
// triggers from the test's own database. The relations have their own tests.
#include "db/relations.h"
#include "db/sqlite.h"

namespace qirova::db::testing {

inline Status drop_relations(Db& db) { return drop_relation_triggers(db); }

}  // namespace qirova::db::testing
