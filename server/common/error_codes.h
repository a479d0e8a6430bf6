#pragma once
// Error codes that more than one area gives and start-up reads.
#include <string_view>

namespace qirova {

// A bind whose address and port another socket holds (the HTTP listeners, the media
// port), so start-up can name the setting that chose the port.
inline constexpr std::string_view kErrAddressInUse = "ADDRESS_IN_USE";
// A bind the system refused for want of privilege (a port below 1024 without
// CAP_NET_BIND_SERVICE), so start-up can name the setting and the remedy.
inline constexpr std::string_view kErrBindNotPermitted = "BIND_NOT_PERMITTED";

}  // namespace qirova
