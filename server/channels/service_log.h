#pragma once
// Failure records of the channel operations, tagged with the request id ("req_id")
// when the caller has one, as the routes' own records are.
#include <boost/json/string.hpp>
#include <string_view>
#include <utility>

#include "common/log.h"

namespace qirova::channels {

template <class... A>
void logError(std::string_view request_id, std::string_view msg, A&&... attrs) {
  if (!request_id.empty())
    log::record(log::Level::Error, msg,
                {log::Attr{"req_id", boost::json::string(request_id)}, log::Attr(std::forward<A>(attrs))...});
  else
    log::record(log::Level::Error, msg, {log::Attr(std::forward<A>(attrs))...});
}

}  // namespace qirova::channels
