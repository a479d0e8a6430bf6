#pragma once
// The mail queue: a few sender threads take account mails off a bounded queue, so no
// request waits on an SMTP server. A full queue drops the mail with an error line.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qirova::email {

class MailQueue {
 public:
  struct Options {
    size_t threads = 2;
    size_t capacity = 1000;
  };
  using Job = std::function<void()>;

  explicit MailQueue(Options o);
  MailQueue() : MailQueue(Options{}) {}
  ~MailQueue();
  MailQueue(const MailQueue&) = delete;
  MailQueue& operator=(const MailQueue&) = delete;

  // False (and one error line naming `what`) when the queue is full or stopped.
  bool Enqueue(std::string what, Job job);
  // Drops waiting mails, cuts running dialogues short (through stopping()) and joins.
  void Stop();
  // Set once Stop began; senders hand it to the SMTP dialogue as its abort flag.
  const std::atomic<bool>* stopping() const { return &stopping_; }
  size_t waiting() const;

 private:
  void run();
  Options opt_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::atomic<bool> stopping_{false};
  size_t idle_ = 0;  // senders waiting for a mail
  std::vector<std::thread> threads_;
};

}  // namespace qirova::email
