/*
 * Runs queued jobs on threads that Enqueue starts as needed, up to the limit, and that live until
 * Stop. The mutex guards the queue and the idle count; jobs run outside it, so a slow one holds up
 * neither Enqueue nor the other senders.
 */
#include "email/queue.h"

#include <boost/json/value.hpp>

#include "common/log.h"

namespace qirova::email {

// Senders start with the mails that need them: most runs send none (or mail is off).
MailQueue::MailQueue(Options o) : opt_(o) {}

MailQueue::~MailQueue() { Stop(); }

bool MailQueue::Enqueue(std::string what, Job job) {
  {
    std::lock_guard lk(mu_);
    if (!stopping_ && jobs_.size() < opt_.capacity) {
      jobs_.push_back(std::move(job));
      // Adds a thread only when queued jobs outnumber waiting senders: one idle and two queued
      // starts another.
      if (idle_ < jobs_.size() && threads_.size() < opt_.threads) threads_.emplace_back([this] { run(); });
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
  // Joins without the mutex, which each sender needs to wake and leave run().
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
      ++idle_;
      cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace qirova::email
