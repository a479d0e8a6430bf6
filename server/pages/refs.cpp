/*
 * Finds the channels that show a page by matching a LIKE pattern against the stored channel
 * config. Both lookups build the pattern with PageRefPattern and pair it with kPageRefCondition.
 * One returns the channels themselves, the other asks the permission engine about them in turn.
 */
#include "pages/refs.h"

#include <boost/json.hpp>

#include "perm/access.h"

namespace qirova::pages {

// For the id a_b the result is %"page\_id":"a\_b"%, with the underscore of the member name escaped
// too.
std::string PageRefPattern(std::string_view page_id) {
  // The member exactly as the canonical config writes it.
  std::string member = "\"page_id\":" + boost::json::serialize(boost::json::string(page_id));
  std::string out = "%";
  for (char c : member) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

Result<std::vector<PageRef>> ChannelsReferencingPage(db::Querier& q, std::string_view page_id) {
  std::vector<PageRef> out;
  auto st = q.query(
      "SELECT id, name, COALESCE(group_id, '') FROM channels WHERE " + std::string(kPageRefCondition),
      [&](const db::Row& r) { out.push_back({r.text(0), r.text(1), r.text(2)}); }, PageRefPattern(page_id));
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<bool> UserHasAccessToPageViaChannel(db::Querier& q, std::string_view user_id, std::string_view page_id) {
  if (user_id.empty() || page_id.empty()) return false;
  std::vector<std::string> ids;
  auto st = q.query("SELECT id FROM channels WHERE " + std::string(kPageRefCondition),
                    [&](const db::Row& r) { ids.push_back(r.text(0)); }, PageRefPattern(page_id));
  if (!st) return std::unexpected(st.error());
  // The first visible channel ends the loop, and so does the first failed check, even if a later
  // channel might be visible.
  for (auto& id : ids) {
    auto see = perm::CanSeeChannel(user_id, id);
    if (!see) return std::unexpected(see.error().wrap("CanSeeChannel(" + id + ")"));
    if (*see) return true;
  }
  return false;
}

}  // namespace qirova::pages
