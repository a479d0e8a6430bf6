// The README is the operator's reference: every environment variable the server's code
// reads is named there. Read from the sources, so a new variable without its line fails.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "testutil/process.h"

using namespace qirova::testutil;
namespace fs = std::filesystem;

namespace {

bool env_name(std::string_view s) {
  if (s.size() < 3 || s.find('_') == std::string_view::npos || !std::isupper(static_cast<unsigned char>(s[0])))
    return false;
  for (char c : s)
    if (!std::isupper(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)) && c != '_')
      return false;
  return true;
}

// The text of the string literal that starts at `at` (just after its opening quote).
std::string_view literal_at(std::string_view text, size_t at) {
  size_t end = text.find('"', at);
  return end == std::string_view::npos ? std::string_view{} : text.substr(at, end - at);
}

// Names passed as a literal to one of the environment readers, and the variable column of
// the tables that pair a variable with its setting ({"ai_model", "AI_MODEL", ...},
// {"MAIL_FROM", "email_from"}).
void collect(std::string_view text, std::set<std::string>& names) {
  static constexpr std::string_view kReaders[] = {"getenv(\"",  "env_value(\"", "env_get(\"",        "env_present(\"",
                                                  "text_or(\"", "port_or(\"",   "int_or(\"",         "env(\"",
                                                  "resolveIntEnv(\""};
  for (auto reader : kReaders)
    for (size_t at = text.find(reader); at != std::string_view::npos; at = text.find(reader, at + 1)) {
      auto name = literal_at(text, at + reader.size());
      if (env_name(name)) names.emplace(name);
    }
  for (std::string_view setting : {"\"ai_", "\"email_"})
    for (size_t at = text.find(setting); at != std::string_view::npos; at = text.find(setting, at + 1)) {
      // The literal after this one ({"ai_x", "AI_X", ...}).
      if (size_t after = text.find("\", \"", at + 1);
          after != std::string_view::npos && text.substr(at, after - at).find('\n') == std::string_view::npos)
        if (auto name = literal_at(text, after + 4); env_name(name)) names.emplace(name);
      // The literal before it ({"MAIL_X", "email_x"}).
      if (at >= 4 && text.substr(at - 3, 3) == "\", ")
        if (size_t open = text.rfind('"', at - 4); open != std::string_view::npos)
          if (auto name = text.substr(open + 1, at - 3 - open - 1); env_name(name)) names.emplace(name);
    }
}

}  // namespace

TEST(Readme, NamesEveryEnvironmentVariableTheServerReads) {
  const fs::path root = test_source_dir();
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root / "server")) {
    if (!e.is_regular_file()) continue;
    const fs::path& p = e.path();
    const std::string file = p.filename().string();
    if (p.extension() != ".cpp" && p.extension() != ".h") continue;
    if (file.ends_with("_test.cpp") || file.ends_with("_bench.cpp") || file.ends_with("_fuzz.cpp")) continue;
    if (p.parent_path().filename() == "testutil") continue;  // the tests' own switches
    collect(read_file(p), names);
  }
  // The readers above do find the variables (a scan that finds nothing proves nothing).
  for (const char* known : {"TLS_PORT", "DATA_DIR", "VOICE_UDP_PORT", "STUN_SERVER", "AI_MODEL", "MAIL_FROM", "QIRO_RUNTIME"})
    EXPECT_TRUE(names.contains(known)) << known;
  const std::string readme = read_file(root / "README.md");
  for (const auto& n : names) EXPECT_NE(readme.find("`" + n + "`"), std::string::npos) << n << " is not in README.md";
}
