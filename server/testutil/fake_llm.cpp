/*
 * An in-process HTTP server on a loopback port that stands in for language model APIs. One
 * acceptor thread gives each connection a worker, which reads a request, records it, picks a reply
 * through answerFor and sends it after any delay or hold. Tests queue replies with script(), fall
 * back on defaults, and check what arrived with requests() and wait_requests(). Queues, records
 * and flags are shared under mu_, while cv_ announces new requests, releases and shutdown. The
 * static builders at the end produce reply bodies in the Anthropic, OpenAI and Gemini shapes.
 */
#include "testutil/fake_llm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstring>

namespace qirova::testutil {
namespace json = boost::json;
namespace {

// Header names are case-insensitive, so they are stored in lower case and looked up that way. Only
// ASCII letters change.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung up
// into a false result; without it SIGPIPE could end the whole test process.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Reads one request (head and a Content-Length body); false on a broken one.
bool readRequest(int fd, FakeRequest& out) {
  std::string buf;
  char chunk[65536];
  size_t head_end = std::string::npos;
  // The head may arrive in pieces, and the last piece may already hold the start of the body. Each
  // wait is limited to 10 seconds, not the request as a whole.
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > (1u << 20)) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, size_t(n));
  }
  std::string head = buf.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // For "POST /v1/messages?x=1 HTTP/1.1" the spaces are at 4 and 21, so target is the 16
  // characters from 5 on, and path is "/v1/messages". With a single space both searches meet at
  // one position and the request is refused.
  auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  out.method = first.substr(0, sp1);
  out.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  out.path = out.target.substr(0, out.target.find('?'));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      // A header sent twice keeps its last value.
      out.headers[lower(line.substr(0, colon))] = v;
    }
    pos = e + 2;
  }
  size_t want = 0;
  // Without a Content-Length nothing more is awaited, and the body is whatever arrived together
  // with the head.
  if (auto it = out.headers.find("content-length"); it != out.headers.end()) want = std::stoul(it->second);
  out.body = buf.substr(head_end + 4);
  while (out.body.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    out.body.append(chunk, size_t(n));
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Binds to port 0, so the kernel picks a free port and servers of parallel tests do not collide.
// The socket listens before the acceptor thread exists, so a client may connect as soon as this
// returns; the connection waits in the backlog.
std::unique_ptr<FakeLLM> FakeLLM::start() {
  std::unique_ptr<FakeLLM> f(new FakeLLM());
  f->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (f->listen_fd_ < 0 || ::bind(f->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(f->listen_fd_, 64) != 0)
    return nullptr;
  // Reads back the port that the kernel chose.
  socklen_t len = sizeof a;
  ::getsockname(f->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  f->port_ = ntohs(a.sin_port);
  // The pipe lets the destructor wake the acceptor out of a poll that has no timeout.
  if (::pipe2(f->wake_, O_CLOEXEC) != 0) return nullptr;
  f->set_default("/v1/messages", FakeReply{200, anthropicText("Hello from the fake model")});
  f->set_default("/v1/models", FakeReply{200, R"({"data":[],"has_more":false,"last_id":""})"});
  f->set_default("/v1/chat/completions", FakeReply{200, openaiText("Hello from the fake model")});
  f->set_default("/api/v1/chat/completions", FakeReply{200, openaiText("Hello from the fake model")});
  f->set_default("/api/v1/models", FakeReply{200, R"({"data":[]})"});
  f->set_default("/api/v1/models/user", FakeReply{200, R"({"data":[]})"});
  f->set_default("*:generateContent", FakeReply{200, geminiText("Hello from the fake model")});
  f->set_default("/v1beta/models", FakeReply{200, R"({"models":[]})"});
  // The thread keeps a plain pointer. That holds because the object stays at its heap address when
  // the unique_ptr moves, and the destructor joins the thread.
  f->acceptor_ = std::thread([p = f.get()] { p->acceptLoop(); });
  return f;
}

// The order matters: set stopping_ and notify so that delays and holds end early, wake and join
// the acceptor so that no worker is added any more, then join the workers, and close the
// descriptors last, when no thread uses them.
FakeLLM::~FakeLLM() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  // The threads are moved out under the lock but joined without it, since a worker needs mu_ to
  // finish and would otherwise deadlock with this join.
  std::vector<std::thread> ws;
  {
    std::lock_guard lk(mu_);
    ws.swap(workers_);
  }
  for (auto& t : ws) t.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

void FakeLLM::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // The wake pipe is looked at first, so shutdown wins over a connection that arrives at the
    // same moment.
    if (p[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    // Counts accepted connections, including those that never deliver a readable request.
    ++connections_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// The caller holds mu_. A scripted reply is used up once, in the order queued; then come the exact
// default, a suffix default and last a 404. With the defaults of start(),
// "/v1beta/models/x:generateContent" ends with ":generateContent" and gets the Gemini text, while
// "x:streamGenerateContent" gets the 404.
FakeReply FakeLLM::answerFor(const std::string& path) {
  // A used-up queue stays in the map, so finding the path is not enough.
  if (auto it = scripts_.find(path); it != scripts_.end() && !it->second.empty()) {
    FakeReply r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }
  if (auto it = defaults_.find(path); it != defaults_.end()) return it->second;
  for (const auto& [p, r] : defaults_)  // suffix defaults, such as ":generateContent"
    if (p.starts_with("*") && path.ends_with(p.substr(1))) return r;
  return FakeReply{404, R"({"error":{"message":"no such path on the fake"}})"};
}

// Serves one request per connection, as the "Connection: close" header announces, then closes the
// socket.
void FakeLLM::serve(int fd) {
  FakeRequest req;
  if (readRequest(fd, req)) {
    // A recorded request has its answer taken: once wait_requests(n) returns, the n-th
    // request can no longer take a reply scripted after it.
    FakeReply r;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      r = answerFor(req.path);
    }
    cv_.notify_all();
    if (r.delay.count() > 0) {
      std::unique_lock lk(mu_);
      // The wait gives up mu_, so other requests go on meanwhile, and shutdown cuts the delay
      // short.
      cv_.wait_for(lk, r.delay, [&] { return stopping_; });
    }
    if (!r.hold.empty()) {
      std::unique_lock lk(mu_);
      // Released names are remembered, so a release that comes before the request also counts, and
      // later replies with the same hold do not wait. If no release comes within kPatience, the
      // reply is sent anyway.
      cv_.wait_for(lk, kPatience, [&] { return stopping_ || released_.contains(r.hold); });
    }
    // With `close` set the client sees the connection end without a single byte of an answer.
    if (!r.close) {
      std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) +
                         "\r\nConnection: close\r\n\r\n";
      if (writeAll(fd, head)) writeAll(fd, r.body);
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void FakeLLM::script(const std::string& path, FakeReply r) {
  std::lock_guard lk(mu_);
  scripts_[path].push_back(std::move(r));
}

void FakeLLM::set_default(const std::string& path, FakeReply r) {
  std::lock_guard lk(mu_);
  defaults_[path] = std::move(r);
}

std::vector<FakeRequest> FakeLLM::requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t FakeLLM::connections() {
  std::lock_guard lk(mu_);
  return connections_;
}

// Defaults, released hold names and the connection count survive this, so a test that reuses a
// hold name after clear() will not be held.
void FakeLLM::clear() {
  std::lock_guard lk(mu_);
  requests_.clear();
  scripts_.clear();
}

void FakeLLM::release(const std::string& hold) {
  {
    std::lock_guard lk(mu_);
    released_.insert(hold);
  }
  cv_.notify_all();
}

bool FakeLLM::wait_requests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Shutdown also ends the wait, so the count is tested again to tell the two apart. The count
  // starts over after clear().
  return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n || stopping_; }) && requests_.size() >= n;
}

std::string FakeLLM::anthropicText(const std::string& text, const std::string& stop) {
  return json::serialize(json::object{
      {"id", "msg_fake"},
      {"model", "claude-fake"},
      {"content", json::array{json::object{{"type", "text"}, {"text", text}}}},
      {"stop_reason", stop},
      {"usage", json::object{{"input_tokens", 10}, {"output_tokens", 5}}}});
}

// Each pair is a tool name and its input as JSON text. The input is embedded as a parsed value, so
// invalid text throws here in the test. Ids count up from "toolu_1".
std::string FakeLLM::anthropicToolUse(const std::vector<std::pair<std::string, std::string>>& calls) {
  json::array content;
  int i = 0;
  for (const auto& [name, input] : calls)
    content.push_back(json::object{{"type", "tool_use"},
                                   {"id", "toolu_" + std::to_string(++i)},
                                   {"name", name},
                                   {"input", json::parse(input)}});
  return json::serialize(json::object{{"id", "msg_fake_tools"},
                                      {"model", "claude-fake"},
                                      {"content", std::move(content)},
                                      {"stop_reason", "tool_use"},
                                      {"usage", json::object{{"input_tokens", 10}, {"output_tokens", 5}}}});
}

std::string FakeLLM::openaiText(const std::string& text, const std::string& finish) {
  return json::serialize(json::object{
      {"id", "chatcmpl-fake"},
      {"model", "gpt-fake"},
      {"choices", json::array{json::object{{"index", 0},
                                           {"message", json::object{{"role", "assistant"}, {"content", text}}},
                                           {"finish_reason", finish}}}},
      {"usage", json::object{{"prompt_tokens", 10}, {"completion_tokens", 5}}}});
}

// Unlike the Anthropic form, arguments stay a string inside the JSON, as this API sends them. They
// are not parsed here, so a test can also script malformed arguments.
std::string FakeLLM::openaiToolCalls(const std::vector<std::pair<std::string, std::string>>& calls) {
  json::array list;
  int i = 0;
  for (const auto& [name, args] : calls)
    list.push_back(json::object{{"id", "call_" + std::to_string(++i)},
                                {"type", "function"},
                                {"function", json::object{{"name", name}, {"arguments", args}}}});
  return json::serialize(json::object{
      {"id", "chatcmpl-fake-tools"},
      {"model", "gpt-fake"},
      {"choices", json::array{json::object{
                      {"index", 0},
                      {"message", json::object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(list)}}},
                      {"finish_reason", "tool_calls"}}}},
      {"usage", json::object{{"prompt_tokens", 10}, {"completion_tokens", 5}}}});
}

std::string FakeLLM::geminiText(const std::string& text, const std::string& finish) {
  return json::serialize(json::object{
      {"candidates", json::array{json::object{
                         {"content", json::object{{"role", "model"}, {"parts", json::array{json::object{{"text", text}}}}}},
                         {"finishReason", finish}}}},
      {"usageMetadata", json::object{{"promptTokenCount", 10}, {"candidatesTokenCount", 5}}},
      {"modelVersion", "gemini-fake"},
      {"responseId", "resp-fake"}});
}

// Arguments are parsed as in anthropicToolUse, but the calls carry no id, and finishReason is
// "STOP" as for plain text, so a client must recognise calls by their functionCall parts.
std::string FakeLLM::geminiCalls(const std::vector<std::pair<std::string, std::string>>& calls) {
  json::array parts;
  for (const auto& [name, args] : calls)
    parts.push_back(json::object{{"functionCall", json::object{{"name", name}, {"args", json::parse(args)}}}});
  return json::serialize(json::object{
      {"candidates", json::array{json::object{{"content", json::object{{"role", "model"}, {"parts", std::move(parts)}}},
                                              {"finishReason", "STOP"}}}},
      {"usageMetadata", json::object{{"promptTokenCount", 10}, {"candidatesTokenCount", 5}}},
      {"modelVersion", "gemini-fake"}});
}

}  // namespace qirova::testutil
