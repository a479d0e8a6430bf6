#pragma once
// The gateway's copies of the build identity. Start-up sets them before serving;
// until then version and protocol are "dev" (the handshake skips its protocol
// comparison while the protocol is "dev" or empty).
#include <string>
#include <string_view>

namespace qirova::ws {

void SetVersionInfo(std::string_view version, std::string_view protocol, std::string_view edition);
std::string ServerVersion();
std::string ProtocolVersion();
std::string ServerEdition();

}  // namespace qirova::ws
