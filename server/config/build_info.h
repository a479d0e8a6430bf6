#pragma once
// Build identity, fixed when the program is built. Start-up copies these into every
// area that reports them; nothing else defines its own copy.
#include <string>
#include <string_view>

namespace qirova::build {

inline constexpr std::string_view kVersion = "B2.6.62";
inline constexpr std::string_view kProtocol = "B3";
inline constexpr std::string_view kEdition = "Torvane";

// Where the published legal documents live; printed under the start-up banner.
inline constexpr std::string_view kLegalPageURL = "https://qirova.example/legal";

// The build id the linker wrote into this executable (its GNU build-id note, a hash of the
// linked program: another build of other code has another id), in hex; empty when it has none.
std::string linked_build_id();

}  // namespace qirova::build
