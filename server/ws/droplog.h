#pragma once
// Keeps refused broadcast sends from flooding the log: per session, one warning at
// the first drop, then at most one summary per window while drops continue; a quiet
// window ends the episode.
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qirova::ws {

class DropLog {
 public:
  using AfterFn = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
  using WarnFn = std::function<void(std::string_view msg, const boost::json::object& attrs)>;

  // Empty `after`: an internal timer thread; empty `warn`: log::warn.
  explicit DropLog(std::chrono::milliseconds window, AfterFn after = {}, WarnFn warn = {});
  ~DropLog();  // stops the timer thread; pending windows are dropped
  DropLog(const DropLog&) = delete;
  DropLog& operator=(const DropLog&) = delete;

  void record(const std::string& session_id, const std::string& user_id, std::string_view op);
  void endWindow(const std::string& session_id);
  bool pending(const std::string& session_id) const;

 private:
  struct Drops {
    std::string user_id;
    std::map<std::string, int64_t, std::less<>> ops;
  };
  struct Timer;
  std::chrono::milliseconds window_;
  AfterFn after_;
  WarnFn warn_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Drops> pending_;
  std::unique_ptr<Timer> timer_;
};

}  // namespace qirova::ws
