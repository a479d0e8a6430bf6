/*
 * Keeps three build strings behind one mutex, so a set replaces them together and each getter
 * returns its own copy. Two getter calls in a row may still straddle a set.
 */
#include "ws/version.h"

#include <mutex>
#include <string>

#include "config/build_info.h"

namespace qirova::ws {
namespace {
std::mutex g_mu;
std::string g_version = "dev", g_protocol = "dev", g_edition(build::kEdition);
}  // namespace

void SetVersionInfo(std::string_view version, std::string_view protocol, std::string_view edition) {
  std::lock_guard lk(g_mu);
  g_version = version;
  g_protocol = protocol;
  g_edition = edition;
}
std::string ServerVersion() {
  std::lock_guard lk(g_mu);
  return g_version;
}
std::string ProtocolVersion() {
  std::lock_guard lk(g_mu);
  return g_protocol;
}
std::string ServerEdition() {
  std::lock_guard lk(g_mu);
  return g_edition;
}

}  // namespace qirova::ws
