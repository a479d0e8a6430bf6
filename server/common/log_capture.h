#pragma once
// Test helper: collects the messages of the JSON log records written while it
// is the log writer.
#include <boost/json/parse.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace qirova::log {

// Test helper: every line written while it is the writer, as it was written.
struct LineCapture : Writer {
  std::mutex mu;
  std::vector<std::string> lines;
  void write(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  }
};

class LogCapture final : public Writer {
 public:
  // Switches to JSON records and installs a fresh capture as the writer.
  static std::shared_ptr<LogCapture> install() {
    auto c = std::make_shared<LogCapture>();
    set_text_format(false);
    set_writer(c);
    return c;
  }
  void write(std::string_view line) override {
    std::lock_guard lk(mu_);
    auto v = boost::json::parse(line);
    msgs_.emplace_back(v.as_object().at("msg").as_string().c_str());
    lines_.emplace_back(line);
  }
  // Whole records, with their fields.
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::string> msgs() {
    std::lock_guard lk(mu_);
    return msgs_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    msgs_.clear();
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> msgs_;
  std::vector<std::string> lines_;
};

}  // namespace qirova::log
