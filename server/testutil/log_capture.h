#pragma once
// Collects log lines written from any thread; install with log::set_writer.
#include <mutex>
#include <string>
#include <string_view>

#include "common/log.h"

namespace qirova::testutil {

class LogCapture : public log::Writer {
 public:
  void write(std::string_view line) override {
    std::lock_guard lk(mu_);
    text_ += line;
  }
  std::string get() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace qirova::testutil
