#pragma once
// A transport address (IPv4 or IPv6 plus port), free of any socket library.
#include <array>
#include <cstdint>
#include <string>

namespace rtc {

struct Address {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // v4 uses the first 4 bytes
  uint16_t port = 0;

  bool operator==(const Address&) const = default;
  std::string ip_string() const;
  std::string to_string() const;  // "1.2.3.4:5" or "[::1]:5"
  static bool parse_ip(const std::string& text, Address& out);
};

struct AddressHash {
  size_t operator()(const Address& a) const noexcept;
};

}  // namespace rtc
