/*
 * Turns log calls into single lines, JSON or key=value text, and hands them to one process-wide
 * writer. A record first has its level checked against the shared state, which also yields the
 * format and the writer; it is then stamped, formatted and written under a separate ordering
 * mutex. Plain lines skip the level check, the formatting and that mutex. The setters change the
 * shared state under its own lock, so they take effect from the next record on.
 */
#include "common/log.h"

#include <boost/json/serialize.hpp>
#include <cstdio>
#include <mutex>
#include <unistd.h>

#include "common/timeutil.h"

namespace qirova::log {
namespace {

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void write(std::string_view line) override {
    // Held for the whole loop, so the pieces of a line written in parts stay together among users
    // of this object.
    std::lock_guard lk(mu_);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      // The system may accept only part: of 100 bytes it takes 60, then p moves on by 60 and 40
      // are left. On an error the rest of the line is dropped.
      ssize_t n = ::write(fd_, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mu_;
};

struct State {
  std::mutex mu;
  std::shared_ptr<Writer> w;
  bool text = true;  // text on stderr until start-up chooses
  Level min = Level::Info;
};

State& state() {
  static State s;
  return s;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool needs_quote(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s)
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c >= 0x7f) return true;
  return false;
}

void append_text_value(std::string& out, const boost::json::value& v) {
  if (v.is_string()) {
    std::string_view s = v.get_string();
    // Plain words stay bare, while a=b comes out as "a=b" in JSON quotes and an empty string as
    // "", so a pair can still be told from its neighbours.
    if (needs_quote(s)) out += boost::json::serialize(v);
    else out += s;
  } else {
    out += boost::json::serialize(v);
  }
}

}  // namespace

std::shared_ptr<Writer> stdout_writer() {
  static auto w = std::make_shared<FdWriter>(1);
  return w;
}
std::shared_ptr<Writer> stderr_writer() {
  static auto w = std::make_shared<FdWriter>(2);
  return w;
}

void set_writer(std::shared_ptr<Writer> w) {
  std::lock_guard lk(state().mu);
  state().w = std::move(w);
}
std::shared_ptr<Writer> writer() {
  std::lock_guard lk(state().mu);
  return state().w ? state().w : stderr_writer();
}
void set_text_format(bool text) {
  std::lock_guard lk(state().mu);
  state().text = text;
}
void set_min_level(Level l) {
  std::lock_guard lk(state().mu);
  state().min = l;
}

namespace {
template <class Fields>
std::string format_fields(Level lvl, std::string_view msg, const Fields& attrs, bool text) {
  std::string ts = time::format_rfc3339_nano(time::now());
  std::string out;
  if (text) {
    out.reserve(64 + msg.size());
    out += "time=";
    out += ts;
    out += " level=";
    out += level_name(lvl);
    out += " msg=";
    append_text_value(out, boost::json::value(msg));
    for (const auto& [k, v] : attrs) {
      out += ' ';
      out += k;
      out += '=';
      append_text_value(out, v);
    }
  } else {
    boost::json::object o;
    o["time"] = ts;
    o["level"] = level_name(lvl);
    o["msg"] = msg;
    // A field named like an earlier one replaces its value here; the text form prints both.
    for (const auto& [k, v] : attrs) o[k] = v;
    out = boost::json::serialize(o);
  }
  out += '\n';
  return out;
}

// Null means the level is below the minimum, and text is then left untouched: with Info (0) as
// minimum, Debug (-4) is dropped. The returned pointer keeps the writer alive if set_writer
// replaces it meanwhile.
std::shared_ptr<Writer> writer_for(Level lvl, bool& text) {
  std::lock_guard lk(state().mu);
  if (static_cast<int>(lvl) < static_cast<int>(state().min)) return nullptr;
  text = state().text;
  return state().w ? state().w : stderr_writer();
}

// Records reach the writer in the order of their times, from whichever thread.
std::mutex& order() {
  static std::mutex m;
  return m;
}
}  // namespace

std::string format_record(Level lvl, std::string_view msg, Attrs attrs, bool text) {
  return format_fields(lvl, msg, attrs, text);
}

namespace {
// One record to the level's writer, in the order records are made.
template <class Fields>
void write_record(Level lvl, std::string_view msg, const Fields& attrs) {
  bool text = false;
  auto w = writer_for(lvl, text);
  if (!w) return;
  // Taken before format_fields reads the clock; stamping outside it would let a later time be
  // written first.
  std::lock_guard ordered(order());
  w->write(format_fields(lvl, msg, attrs, text));
}
}  // namespace

void record(Level lvl, std::string_view msg, const boost::json::object& attrs) { write_record(lvl, msg, attrs); }

void record(Level lvl, std::string_view msg, Attrs attrs) { write_record(lvl, msg, attrs); }

void raw(std::string_view line) {
  std::string s(line);
  // An empty line becomes a lone newline, and one already ended gets no second.
  if (s.empty() || s.back() != '\n') s += '\n';
  writer()->write(s);
}

}  // namespace qirova::log
