#include "ai/shell.h"

#include <sys/utsname.h>

#include <algorithm>
#include <set>
#include <span>

#include "common/encoding.h"
#include "common/log.h"

namespace qirova::ai {
namespace {

// Constant tables, not sets: nothing to build at each process start.
constexpr std::string_view kFileReaders[] = {
    "cat",  "head",    "tail",  "less", "more",  "strings", "grep",  "egrep", "fgrep", "zgrep",
    "rg",   "ag",      "ack",   "sed",  "awk",   "ps",      "curl",  "tar",   "diff",  "zcat",
    "sort", "nl",      "tac",   "od",   "xxd",   "base64",  "cut",   "dd",    "cp",    "jq",
    "hexdump", "vi",   "vim",   "view", "bzcat", "xzcat",   "zstdcat", "zless", "openssl"};
constexpr std::string_view kExecCapable[] = {"env", "timeout", "nice", "xargs", "find", "docker", "systemd-run", "bash", "sh"};
constexpr std::string_view kPrivValueFlags[] = {"-u",      "-g",     "-C",       "-D",     "-h",     "-p",    "-R",
                                                "-r",      "-t",     "-T",       "-U",     "--user", "--group",
                                                "--chdir", "--host", "--prompt", "--role", "--type", "--other-user"};
constexpr std::string_view kPrivWrappers[] = {"su", "sudo", "sudoedit", "doas", "run0", "pkexec", "systemd-run"};

bool listed(std::span<const std::string_view> table, std::string_view w) {
  return std::find(table.begin(), table.end(), w) != table.end();
}

std::string baseName(std::string_view w) {
  while (w.size() > 1 && w.back() == '/') w.remove_suffix(1);
  auto slash = w.rfind('/');
  return std::string(slash == std::string_view::npos ? w : w.substr(slash + 1));
}

std::string osName() {
  utsname u{};
  if (::uname(&u) != 0) return "linux";
  return str::lower(u.sysname);
}

}  // namespace

std::vector<std::string> shellWords(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string classifyWhitelistEntry(std::string_view entry) {
  auto words = shellWords(entry);
  if (words.empty()) return "";
  const bool wrapped = listed(kPrivWrappers, baseName(words[0]));
  if (wrapped) {
    bool command = false;
    for (size_t i = 1; i < words.size() && !command; ++i) {
      const std::string& w = words[i];
      if (w.find('=') != std::string::npos) continue;
      if (w.starts_with("-")) {
        if (listed(kPrivValueFlags, w)) ++i;
        continue;
      }
      command = true;
    }
    if (!command) return "wrapper";
  }
  bool reader = false;
  const size_t n = wrapped ? words.size() : 1;
  for (size_t i = 0; i < n; ++i) {
    std::string name = baseName(words[i]);
    if (listed(kExecCapable, name) && (name != "docker" || words.size() == 1)) return "exec";
    if (listed(kFileReaders, name)) reader = true;
  }
  return reader ? "reader" : "";
}

void RegisterBashTool(ToolRegistry&, const AIConfig& cfg) {
  if (!cfg.BashEnabled) return;
  log::info("AI: bash tool is Linux-only and stays unregistered on " + osName());
}

bool bashSettingsChanged(const AIConfig& a, const AIConfig& b) {
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
    return s;
  };
  return a.BashMode != b.BashMode || a.BashAllowSudo != b.BashAllowSudo || a.BashTimeout != b.BashTimeout ||
         join(a.BashWhitelist) != join(b.BashWhitelist);
}

void warnFileReadersInWhitelist(const AIConfig& cfg) {
  if (!cfg.BashEnabled || NormalizeBashMode(cfg.BashMode) != "whitelist") return;
  std::set<std::string> exempt;
  for (auto piece : str::split(kDefaultBashWhitelist, ',')) exempt.emplace(str::trim(piece));
  for (const auto& entry : cfg.BashWhitelist) {
    std::string e(str::trim(entry));
    if (exempt.count(e)) continue;
    std::string cls = classifyWhitelistEntry(e);
    if (cls == "exec")
      log::warn("AI: bash whitelist contains " + str::quoted(e) + ", which can run other programs; consider removing it");
    else if (cls == "reader")
      log::warn("AI: bash whitelist contains " + str::quoted(e) +
                ", which lets the AI read any file the server account can read (including .env and the database); "
                "consider removing it");
    else if (cls == "wrapper")
      log::warn("AI: bash whitelist contains " + str::quoted(e) + ", which lets the AI run any command through it");
  }
}

}  // namespace qirova::ai
