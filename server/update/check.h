#pragma once
// The update check: the newest eligible release, offered when its file differs
// from the running executable. It only reads.
#include "db/sqlite.h"
#include "update/download.h"

namespace qirova::update {

Answer check_update(db::Db& db);

}  // namespace qirova::update
