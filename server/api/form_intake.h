#pragma once
// Streamed multipart intake shared by the upload routes: the form is read straight
// from the request body, its file part written to a temporary file under <data>/tmp
// (removed on every way out unless moved), chosen text fields kept.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "http/body_cap.h"
#include "http/router.h"
#include "uploads/temp_file.h"

namespace qirova::api {

// Error codes of ReceiveForm besides the form's own framing errors (and http::kBodyTooLarge).
using http::kBodyTooLarge;
inline constexpr std::string_view kFileTooLarge = "FILE_TOO_LARGE";
using uploads::kTempWrite;

using uploads::TempFile;


using uploads::ReceivedFile;


struct FormSpec {
  std::string file_field = "file";
  uint64_t body_cap = 0;                  // whole body; past it: kBodyTooLarge
  std::optional<uint64_t> file_cap{};       // the file part alone; past it: kFileTooLarge
  std::vector<std::string> keep_fields{};   // text fields returned (first of each name)
  size_t field_cap = 64 * 1024;
};

struct ReceivedForm {
  std::optional<ReceivedFile> file;  // the first file part of file_field, in `tmp`
  std::map<std::string, std::string> fields;
};

// Reads the whole form; other file parts are skipped, other fields read (capped)
// and dropped. Not a multipart form: a plain error.
Result<ReceivedForm> ReceiveForm(http::Ctx& ctx, TempFile& tmp, const std::string& tmp_dir, const FormSpec& spec);

// The declared body length, when the request declared one.
std::optional<uint64_t> DeclaredBodyLength(const http::Ctx& ctx);

}  // namespace qirova::api
