#pragma once
// Which channels show a page: type "page" and the canonical config member
// "page_id":"<id>" inside the stored config text. The LIKE pattern escapes the
// wildcards of the id, so an id from a path never matches other pages.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::pages {

struct PageRef {
  std::string id, name, group_id;
};

// `%"page_id":"<id>"%` with `%`, `_` and `\` of the member text escaped (ESCAPE '\').
std::string PageRefPattern(std::string_view page_id);
// The SQL condition the pattern goes with.
inline constexpr std::string_view kPageRefCondition = "type = 'page' AND config LIKE ? ESCAPE '\\'";

Result<std::vector<PageRef>> ChannelsReferencingPage(db::Querier& q, std::string_view page_id);

// Whether the user can see at least one channel that shows the page (the permission
// engine's CanSeeChannel per channel); an error of that check is wrapped with the id.
Result<bool> UserHasAccessToPageViaChannel(db::Querier& q, std::string_view user_id, std::string_view page_id);

}  // namespace qirova::pages
