#include "ws/droplog.h"

#include <boost/json.hpp>

#include "common/log.h"
#include "common/scheduler.h"

namespace qirova::ws {
namespace json = boost::json;

struct DropLog::Timer {
  Scheduler s;
};

namespace {
std::string window_text(std::chrono::milliseconds w) {
  auto ms = w.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}
}  // namespace

DropLog::DropLog(std::chrono::milliseconds window, AfterFn after, WarnFn warn)
    : window_(window), after_(std::move(after)), warn_(std::move(warn)) {
  if (!after_) {
    timer_ = std::make_unique<Timer>();
    after_ = [t = timer_.get()](std::chrono::milliseconds d, std::function<void()> fn) { t->s.after(d, std::move(fn)); };
  }
  if (!warn_) {
    warn_ = [](std::string_view msg, const json::object& attrs) {
      // The attributes are few; hand them to the logger in their order.
      std::vector<log::Attr> list;
      for (auto& kv : attrs) list.emplace_back(std::string_view(kv.key().data(), kv.key().size()), kv.value());
      switch (list.size()) {
        case 3: return log::warn(msg, {list[0], list[1], list[2]});
        case 5: return log::warn(msg, {list[0], list[1], list[2], list[3], list[4]});
        default: return log::warn(msg);
      }
    };
  }
}

DropLog::~DropLog() {
  if (timer_) timer_->s.stop();
}

void DropLog::record(const std::string& session_id, const std::string& user_id, std::string_view op) {
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(session_id);
    if (it != pending_.end()) {
      auto c = it->second.ops.find(op);
      if (c == it->second.ops.end()) it->second.ops.emplace(std::string(op), 1);
      else ++c->second;
      return;
    }
    pending_.emplace(session_id, Drops{user_id, {}});
  }
  warn_("broadcast dropped: recipient Send buffer full",
        json::object{{"op", op}, {"user", user_id}, {"session", session_id}});
  after_(window_, [this, session_id] { endWindow(session_id); });
}

void DropLog::endWindow(const std::string& session_id) {
  std::string user;
  std::map<std::string, int64_t, std::less<>> ops;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(session_id);
    if (it == pending_.end()) return;
    if (it->second.ops.empty()) {
      pending_.erase(it);
      return;
    }
    user = it->second.user_id;
    ops.swap(it->second.ops);
  }
  int64_t total = 0;
  json::object by_op;
  for (auto& [op, n] : ops) {
    total += n;
    by_op[op] = n;
  }
  warn_("broadcast dropped: recipient Send buffer still full",
        json::object{{"dropped", total}, {"ops", std::move(by_op)}, {"window", window_text(window_)}, {"user", user},
                     {"session", session_id}});
  after_(window_, [this, session_id] { endWindow(session_id); });
}

bool DropLog::pending(const std::string& session_id) const {
  std::lock_guard lk(mu_);
  return pending_.count(session_id) > 0;
}

}  // namespace qirova::ws
