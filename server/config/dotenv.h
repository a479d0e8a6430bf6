#pragma once
// The operator-editable .env file: written from a template (with a fresh signing
// secret) at the first start, and loaded into the environment at every start
// without overriding what the real environment sets.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qirova::config {

// Always this path, relative to the working directory, whatever DATA_DIR says.
inline constexpr std::string_view kDotEnvPath = "data/.env";

// Writes the template when nothing is at path; never rewrites an existing file.
// Failures are logged, not returned.
void ensure_dot_env(std::string_view path);
// Sets every entry that the environment lacks and records its key. A missing file loads
// nothing; one that is there but cannot be read fails with the path and the cause
// ("open data/.env: Permission denied"): starting without its settings would run another
// server than the operator configured.
Status load_dot_env(std::string_view path);
// The file's entries (first occurrence wins); empty when it cannot be opened.
std::map<std::string, std::string> read_dot_env(std::string_view path);

struct DotEnvEntry {
  std::string key;
  std::string value;
};
// One line -> an entry, or nullopt for blank, comment and "="-less lines.
std::optional<DotEnvEntry> parse_dot_env_line(std::string_view line);

// Keys whose values came from the file (a restart must drop them from the next
// process's environment so that it reads the file afresh). Sorted by byte order.
void record_dot_env_key(std::string_view key);
std::vector<std::string> dot_env_loaded_keys();

// The template with its placeholders filled; `generated_at` is "YYYY-MM-DD HH:MM:SS".
std::string dot_env_template(std::string_view generated_at, std::string_view marker_line, std::string_view secret);

// Reads the file line by line the way the loader does: LF or CR LF line ends, the
// last line needs none, and a line over 64 KiB ends the reading. fn returns false to
// stop early. Returns false when there is no file at path; an error when one is there but
// cannot be opened or read ("open <path>: <cause>", "read <path>: <cause>").
Result<bool> read_env_lines(std::string_view path, const std::function<bool(std::string_view)>& fn);

}  // namespace qirova::config
