#pragma once
// The canonical stored JSON texts live in common/canonical_values.h; the routes of
// this area use them under their usual names.
#include "common/canonical_values.h"

namespace qirova::api {
using cjson::CanonicalBannedWords;
using cjson::CanonicalIOChannelConfig;
using cjson::decodeJSONObject;
using cjson::dropFoldedKeys;
using cjson::foldEqual;
using cjson::kBannedWordsShape;
}  // namespace qirova::api
