#pragma once
// A write answers by what it changed. An UPDATE or DELETE of one named row that
// matched nothing found its target gone (deleted meanwhile, or never there), so it
// must not answer success, write an audit row or send an event. require_changed
// turns "nothing changed" into an error of its own code: inside a transaction it
// rolls the rest back, and the route answers its not-found refusal (is_row_gone).
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/relations.h"

namespace qirova::db {

inline constexpr std::string_view kRowGoneCode = "ROW_GONE";

inline Status require_changed(const Result<int64_t>& changed, std::string_view what = "row") {
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return fail(std::string(kRowGoneCode), std::string(what) + " no longer exists");
  return {};
}

// A row the write names refused by its declared relation counts as gone too.
inline bool is_row_gone(const Error& e) { return e.code == kRowGoneCode || is_named_row_gone(e); }

}  // namespace qirova::db
