#pragma once
// Page files on disk: the slug rule, the optional thumbnail field and the safe
// extraction of an uploaded site archive into a page folder. The archive is outside
// bytes: every rule that depends on names, types and declared sizes is applied to the
// whole directory before a file is written, then files are written against a budget
// of real bytes. Nothing extracted is ever a link; folders 0755, files 0644.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qirova::pages {

inline constexpr uint64_t kMaxArchiveBytes = 31457280;  // 30 MiB
inline constexpr uint64_t kFormOverhead = 65536;
inline constexpr uint64_t kMaxWrittenBytes = 52428800;  // 50 MiB
inline constexpr size_t kMaxFiles = 200;
inline constexpr uint64_t kMaxEntries = 10000;
inline constexpr size_t kMaxSkippedSamples = 20;

// The normalised slug (trimmed, lower-case) or the refusal's text.
std::expected<std::string, std::string> ValidateSlug(std::string_view raw);
// The trimmed thumbnail URL ("" for none) or the refusal's text.
std::expected<std::string, std::string> CheckThumbnail(std::string_view raw);
// Whether a relative path's extension may be written (case-insensitive).
bool AllowedExtension(std::string_view rel);

struct ExtractResult {
  int64_t written_count = 0;
  int64_t written_bytes = 0;
  int64_t skipped_count = 0;
  std::vector<std::string> skipped;  // first 20, relative to the site root, archive order
};

// A refusal the uploader can act on (`server` false) or a fault of ours.
struct ExtractError {
  std::string text;
  bool server = false;
};

// Extracts the archive at `zip_path` into `target` (created; must not exist with
// content). On error the folder may hold part of the site: the caller removes it.
std::expected<ExtractResult, ExtractError> ExtractPageZip(const std::string& zip_path, const std::string& target);

// The absolute pages folder with its links resolved (the raw or absolute path when
// that fails, with a warning).
std::string ResolvePagesDir(const std::string& path);

}  // namespace qirova::pages
