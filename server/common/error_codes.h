#pragma once
// Error codes that more than one area gives and start-up reads.
#include <string_view>

namespace qirova {

// A bind whose address and port another socket holds (the HTTP listeners, the media
// port), so start-up can name the setting that chose the port.
inline constexpr std::string_view kErrAddressInUse = "ADDRESS_IN_USE";

}  // namespace qirova
