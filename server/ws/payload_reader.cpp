#include "ws/payload_reader.h"

#include <boost/json.hpp>
#include <limits>

namespace qirova::ws {
namespace json = boost::json;

PayloadReader::PayloadReader(std::string_view d) {
  json::error_code ec;
  v_ = json::parse(json::string_view(d.data(), d.size()), ec);
  ok_ = !ec && (v_.is_null() || v_.is_object());
}

const json::value* PayloadReader::member(std::string_view key) const {
  const json::object* o = v_.if_object();
  if (!o) return nullptr;
  const json::value* m = o->if_contains(key);
  return m && !m->is_null() ? m : nullptr;
}

std::string PayloadReader::text(std::string_view key) {
  const json::value* m = member(key);
  if (!m) return {};
  if (!m->is_string()) {
    ok_ = false;
    return {};
  }
  return std::string(m->get_string());
}

int64_t PayloadReader::integer(std::string_view key) {
  const json::value* m = member(key);
  if (!m) return 0;
  if (m->is_int64()) return m->get_int64();
  if (m->is_uint64() && m->get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max()))
    return int64_t(m->get_uint64());
  ok_ = false;
  return 0;
}

}  // namespace qirova::ws
