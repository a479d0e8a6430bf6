#pragma once
// Process-wide structured logger: JSON records by default, "key=value" text when
// LOG_FORMAT is exactly "text". Messages carry their area tag ("[security] ...").
#include <boost/json/value.hpp>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qirova::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// Destination of formatted lines (each line ends with '\n').
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view line) = 0;
};

using Attr = std::pair<std::string_view, boost::json::value>;
using Attrs = std::initializer_list<Attr>;

// Before configure(): records go to standard error as text lines.
void set_writer(std::shared_ptr<Writer> w);
std::shared_ptr<Writer> writer();
void set_text_format(bool text);
void set_min_level(Level l);

void record(Level lvl, std::string_view msg, Attrs attrs = {});
inline void debug(std::string_view m, Attrs a = {}) { record(Level::Debug, m, a); }
inline void info(std::string_view m, Attrs a = {}) { record(Level::Info, m, a); }
inline void warn(std::string_view m, Attrs a = {}) { record(Level::Warn, m, a); }
inline void error(std::string_view m, Attrs a = {}) { record(Level::Error, m, a); }

// A plain line, not a record (banner, start-up notes); goes through the writer as is.
void raw(std::string_view line);

// While a Hold lives, the records and lines made on its thread are kept, formatted, instead of
// written: work that runs on a side thread before the log file is open hands them to the
// thread that writes them where they belong, in their order (write_held).
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  std::vector<std::string> take();

 private:
  std::vector<std::string> lines_;
  std::vector<std::string>* outer_;
};
void write_held(const std::vector<std::string>& lines);

// Writes to standard output / standard error without locking other writers.
std::shared_ptr<Writer> stdout_writer();
std::shared_ptr<Writer> stderr_writer();

// Formats one record the way the configured handler would (exposed for tests).
std::string format_record(Level lvl, std::string_view msg, Attrs attrs, bool text);

}  // namespace qirova::log
