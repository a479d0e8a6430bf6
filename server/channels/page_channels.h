#pragma once
// The config of a page channel: {"page_id":"<id of an existing page>"}, stored only in
// that compact form. Only holders of manage_content may point a channel at a page.
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace qirova::channels {

// The outcome of a check: the canonical config, or a code ("FORBIDDEN",
// "INTERNAL_ERROR", "BAD_REQUEST") with its message. An empty code means success.
struct PageConfigCheck {
  std::string config;
  std::string code;
  std::string message;
};

// The permission test, then CanonicalPageChannelConfig.
PageConfigCheck ValidatePageChannelConfig(db::Querier& q, std::string_view user_id, std::string_view config);
// The form and the page test alone (member names match without regard to case;
// other members are dropped).
PageConfigCheck CanonicalPageChannelConfig(db::Querier& q, std::string_view config);
// 403 for "FORBIDDEN", 500 for "INTERNAL_ERROR", 400 for anything else.
int PageChannelConfigStatus(std::string_view code);
// The page id of a config; empty for an empty text, a non-object or no page_id.
std::string PageConfigPageID(std::string_view config);

}  // namespace qirova::channels
