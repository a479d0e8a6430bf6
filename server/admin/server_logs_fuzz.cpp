// The log viewer's parsers over arbitrary bytes: line kinds, redaction, durations.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "admin/server_logs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string red = qirova::admin::RedactLogText(in);
  if (auto e = qirova::admin::ParseLogLine(red)) (void)qirova::admin::LogEntryJSON(*e);
  if (auto e = qirova::admin::ParseLogLine(in)) (void)qirova::admin::LevelKeeps("error", *e);
  (void)qirova::admin::ParseDuration(in);
  (void)qirova::admin::AnswerSize(in);
  return 0;
}
