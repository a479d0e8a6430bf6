/*
 * Sorts a JSON object's members by moving them out, ordering them and putting them back.
 */
#include "common/json_keys.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace qirova {

void SortKeys(boost::json::object& o) {
  std::vector<std::pair<std::string, boost::json::value>> items;
  items.reserve(o.size());
  for (auto& kv : o) items.emplace_back(std::string(kv.key()), std::move(kv.value()));
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The object keeps insertion order and emplace skips a key already present, so the moved-from
  // members must go first.
  o.clear();
  for (auto& [k, v] : items) o.emplace(k, std::move(v));
}

}  // namespace qirova
