#pragma once
// Build identity, fixed when the program is built. Start-up copies these into every
// area that reports them; nothing else defines its own copy.
#include <string_view>

namespace qirova::build {

inline constexpr std::string_view kVersion = "B2.6.62";
inline constexpr std::string_view kProtocol = "B3";
inline constexpr std::string_view kEdition = "Torvane";

// Where the published legal documents live; printed under the start-up banner.
inline constexpr std::string_view kLegalPageURL = "https://qirova.example/legal";

}  // namespace qirova::build
