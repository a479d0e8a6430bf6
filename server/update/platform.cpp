/*
 * Tells self-update whether a container manager runs the server and where the executable lies,
 * keeping the path or its failure under a mutex so that later callers get the stored answer.
 */
#include "update/platform.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace qirova::update {
namespace {
std::mutex g_mu;
bool g_resolved = false;
Result<std::string> g_exe = fail("executable path not resolved");
}  // namespace

bool container_managed() {
  const char* v = std::getenv("QIRO_RUNTIME");
  std::string_view s = v ? v : "";
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.size() != 6) return false;
  for (size_t i = 0; i < 6; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != "docker"[i]) return false;
  return true;
}

void resolve_executable_path() {
  std::error_code ec;
  // Resolved early because, once an update replaces the binary on disk, this link names the
  // deleted old file.
  auto p = std::filesystem::canonical("/proc/self/exe", ec);
  std::lock_guard lk(g_mu);
  g_resolved = true;
  if (ec) g_exe = fail(ec.message());
  else g_exe = p.string();
}

Result<std::string> executable_path() {
  {
    std::lock_guard lk(g_mu);
    if (g_resolved) return g_exe;
  }
  // The lock is released first, since resolve_executable_path takes the same non-recursive mutex.
  resolve_executable_path();
  std::lock_guard lk(g_mu);
  return g_exe;
}

}  // namespace qirova::update
