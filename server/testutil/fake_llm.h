#pragma once
// A fake model provider for tests: plain HTTP/1.1 on 127.0.0.1 (port 0), one
// connection per request. Answers come from a FIFO script per path, else from a
// default per path (the four providers' wire formats, so one fake serves them all);
// every request is recorded.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil/wait.h"

namespace qirova::testutil {

struct FakeReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool close = false;  // close the connection without answering
  // When set, the answer is kept back until release(hold) (at most kPatience), so a test
  // decides when an exchange ends instead of guessing a delay.
  std::string hold{};
};

struct FakeRequest {
  std::string method, target, path, body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class FakeLLM {
 public:
  static std::unique_ptr<FakeLLM> start();
  ~FakeLLM();

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Queues an answer for the next request on `path` (the target without its query).
  void script(const std::string& path, FakeReply r);
  // The answer when nothing is queued for a path.
  void set_default(const std::string& path, FakeReply r);
  std::vector<FakeRequest> requests();
  size_t connections();
  void clear();
  // Waits until at least n requests arrived; false on timeout.
  bool wait_requests(size_t n, std::chrono::milliseconds timeout = kPatience);
  // Lets the answers held under `hold` go, now and later.
  void release(const std::string& hold);

  // Reply bodies of the Anthropic messages interface.
  static std::string anthropicText(const std::string& text, const std::string& stop = "end_turn");
  static std::string anthropicToolUse(const std::vector<std::pair<std::string, std::string>>& calls);  // name, input JSON
  // Reply bodies of the chat-completions format (OpenAI, OpenRouter).
  static std::string openaiText(const std::string& text, const std::string& finish = "stop");
  static std::string openaiToolCalls(const std::vector<std::pair<std::string, std::string>>& calls);  // ids call_1..
  // Reply bodies of the Gemini generateContent interface.
  static std::string geminiText(const std::string& text, const std::string& finish = "STOP");
  static std::string geminiCalls(const std::vector<std::pair<std::string, std::string>>& calls);

 private:
  FakeLLM() = default;
  void acceptLoop();
  void serve(int fd);
  FakeReply answerFor(const std::string& path);  // under mu_

  int listen_fd_ = -1, port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::map<std::string, std::deque<FakeReply>> scripts_;
  std::map<std::string, FakeReply> defaults_;
  std::vector<FakeRequest> requests_;
  std::set<std::string> released_;
  size_t connections_ = 0;
};

}  // namespace qirova::testutil
