/*
 * Guards changes to who sees page channels with one permission test, whose refusal callers tell
 * apart from a failed check by its code.
 */
#include "channels/page_exposure.h"

#include <fmt/format.h>

#include "perm/perm.h"

namespace qirova::channels {

Error errPageExposureRequiresContent() {
  return Error{std::string(kPageExposureRequiresContentCode), "page channel exposure requires manage_content"};
}

bool isPageExposureRefusal(const Error& e) { return e.code == kPageExposureRequiresContentCode; }

Status requirePageExposureKey(db::Querier& tx, std::string_view actor_id) {
  auto ok = perm::HasOn(tx, actor_id, perm::kManageContent);
  // A failed check gets a different error, so isPageExposureRefusal is false for it.
  if (!ok) return fail(fmt::format("resolve {} for {}: {}", perm::kManageContent, actor_id, ok.error().message));
  if (!*ok) return std::unexpected(errPageExposureRequiresContent());
  return {};
}

}  // namespace qirova::channels
