#pragma once
// Reads an operation's payload the way the clients send it: a JSON object (or
// null) whose members may be absent or null (their zero value); a member of
// another type makes the whole payload unreadable.
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace qirova::ws {

class PayloadReader {
 public:
  explicit PayloadReader(std::string_view d);
  bool ok() const { return ok_; }
  std::string text(std::string_view key);
  int64_t integer(std::string_view key);

 private:
  const boost::json::value* member(std::string_view key) const;
  boost::json::value v_;
  bool ok_ = true;
};

}  // namespace qirova::ws
