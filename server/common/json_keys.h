#pragma once
// Payloads built as key-to-value maps are written with their members in ascending
// key order.
#include <boost/json/object.hpp>

namespace qirova {

// Reorders the members of `o` by ascending key.
void SortKeys(boost::json::object& o);

}  // namespace qirova
