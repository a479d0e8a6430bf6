#pragma once
// Only holders of manage_content may change who sees page channels (their privacy,
// their group, the user groups bound to them).
#include <string_view>

#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::channels {

// The refusal, recognised by its code; routes answer it with their own 403.
inline constexpr std::string_view kPageExposureRequiresContentCode = "PAGE_EXPOSURE_REQUIRES_CONTENT";
Error errPageExposureRequiresContent();  // "page channel exposure requires manage_content"
bool isPageExposureRefusal(const Error& e);

// The route's 403 message for the refusal.
inline constexpr std::string_view kPageExposureMessage =
    "Missing permission: manage_content \xE2\x80\x94 page channel visibility is governed by the content key";

// manage_content of the actor, resolved on the caller's transaction without the
// cache: nothing when held, the refusal when not, "resolve <key> for <actor>: <cause>"
// when the check fails.
Status requirePageExposureKey(db::Querier& tx, std::string_view actor_id);

}  // namespace qirova::channels
