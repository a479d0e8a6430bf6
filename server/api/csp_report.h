#pragma once
// POST /api/csp-report: browsers' reports on the web client's report-only policy,
// appended one per line to <data>/csp-violations.log (rotated at 5 MiB, two old files).
#include <string>

#include "http/context.h"

namespace qirova::api {

inline constexpr size_t kCSPReportMaxBytes = 65536;
inline constexpr uint64_t kCSPLogMaxBytes = 5ull * 1024 * 1024;

// Always 204 with no body; file errors are only logged.
http::HandlerFn CSPReportHandler(std::string data_dir);
// Moves path to path.1 (and path.1 to path.2) once it reached kCSPLogMaxBytes.
void rotate_csp_log(const std::string& path);

}  // namespace qirova::api
