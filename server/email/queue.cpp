#include "email/queue.h"

#include <boost/json/value.hpp>

#include "common/log.h"

namespace qirova::email {

MailQueue::MailQueue(Options o) : opt_(o) {
  for (size_t i = 0; i < opt_.threads; ++i) threads_.emplace_back([this] { run(); });
}

MailQueue::~MailQueue() { Stop(); }

bool MailQueue::Enqueue(std::string what, Job job) {
  {
    std::lock_guard lk(mu_);
    if (!stopping_ && jobs_.size() < opt_.capacity) {
      jobs_.push_back(std::move(job));
      cv_.notify_one();
      return true;
    }
  }
  log::error("[email] mail queue full; mail dropped", {{"mail", boost::json::value(what)}});
  return false;
}

void MailQueue::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  std::lock_guard lk(mu_);
  threads_.clear();
}

size_t MailQueue::waiting() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

void MailQueue::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace qirova::email
