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
// The same with fields gathered at run time, in the object's order.
void record(Level lvl, std::string_view msg, const boost::json::object& attrs);
inline void debug(std::string_view m, Attrs a = {}) { record(Level::Debug, m, a); }
inline void info(std::string_view m, Attrs a = {}) { record(Level::Info, m, a); }
inline void warn(std::string_view m, Attrs a = {}) { record(Level::Warn, m, a); }
inline void error(std::string_view m, Attrs a = {}) { record(Level::Error, m, a); }

// A plain line, not a record (banner, start-up notes); goes through the writer as is.
void raw(std::string_view line);

// Writes to standard output / standard error without locking other writers.
std::shared_ptr<Writer> stdout_writer();
std::shared_ptr<Writer> stderr_writer();

// Formats one record the way the configured handler would (exposed for tests).
std::string format_record(Level lvl, std::string_view msg, Attrs attrs, bool text);

}  // namespace qirova::log
