/*
 * Builds a handler that answers 200 with the permission registry as JSON; the first call
 * serializes the rows and each request gets the same text.
 */
#include "api/permissions_registry.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "perm/perm.h"

namespace qirova::api {

http::HandlerFn ListPermissionRegistryHandler() {
  // The registry never changes, so the body is built once.
  static const std::string body = [] {
    boost::json::array list;
    for (const auto& p : perm::Registry()) {
      boost::json::object row;
      row["key"] = p.key;
      row["category"] = p.category;
      list.push_back(std::move(row));
    }
    boost::json::object o;
    o["permissions"] = std::move(list);
    return boost::json::serialize(o);
  }();
  // The lambda needs no capture, as body has static storage and outlives the handler.
  return [](http::Ctx& ctx) { ctx.json_raw(200, body); };
}

}  // namespace qirova::api
