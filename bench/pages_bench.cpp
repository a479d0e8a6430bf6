// Page serving (make bench-pages): GET of a 4 KiB page file over loopback keep-alive
// connections, the server pinned to SERVER_CPUS (default "0-1"), the clients on
// CLIENT_CPUS; external (no ticket) and with a member's ticket. Requests/s and
// latency p50/p99.
//   pages_bench [connections=32] [seconds=5]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <mutex>
#include <thread>

#include "bench/load_common.h"
#include "bench/pin.h"
#include "testutil/fake_https.h"
#include "testutil/process.h"
#include "testutil/raw_socket.h"

using namespace qirova;
using namespace qirova::bench;
namespace json = boost::json;

namespace {

// Builds a small zipped site, publishes it on a freshly started server and measures how fast one
// of its files is served by two URLs. The setup is a chain in which each answer feeds the next
// request: the upload gives the page id, the page id goes into a channel, and the channel gives a
// viewer the ticket that becomes part of the second URL. The load itself is one thread per
// connection, each with its own socket, read buffer and latency list, merged under a mutex when
// the thread is done.
std::string site_zip(const std::filesystem::path& path) {
  std::string index = "<!doctype html><title>bench</title>", js(4096, 'j');
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // The final 0 of zip_source_buffer leaves the buffer owned by the caller and not copied, so
  // index and js must stay alive and unchanged until zip_close has read them.
  zip_file_add(z, "index.html", zip_source_buffer(z, index.data(), index.size(), 0), 0);
  zip_file_add(z, "app.js", zip_source_buffer(z, js.data(), js.size(), 0), 0);
  // libzip writes the archive to disk only on close, so reading the file back has to come after
  // this.
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Latencies are in milliseconds and stay 0 when no request succeeded. An answer that is not 200
// ends its connection's loop, so errors grows by at most one per connection.
struct Result {
  double rps = 0, p50 = 0, p99 = 0;
  size_t errors = 0;
};

// Reads one answer (headers + Content-Length body); its status, 0 on failure.
int read_answer(int fd, std::string& buf) {
  // The buffer is examined before the socket is read, so bytes left from an earlier call are used
  // first and a partial answer simply leads to another read.
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = 0;
      auto at = buf.find("Content-Length: ");
      if (at == std::string::npos) at = buf.find("content-length: ");
      // A match past the end of the headers belongs to the body and is ignored. The 16 skips
      // "Content-Length: ", and stoul stops at the line's CR.
      if (at != std::string::npos && at < end) cl = std::stoul(buf.substr(at + 16));
      // With the blank line found at offset 150 and a 4,096-byte body, the answer is complete at
      // 150 + 4 + 4096 = 4,250 bytes.
      if (buf.size() >= end + 4 + cl) {
        // The status code follows the nine characters of "HTTP/1.1 ".
        int status = std::atoi(buf.substr(9, 3).c_str());
        // Only this answer is removed; anything after it stays for the next call on the same
        // connection.
        buf.erase(0, end + 4 + cl);
        return status;
      }
    }
    char tmp[16384];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return 0;
    buf.append(tmp, size_t(n));
  }
}

// Each connection has one request outstanding at a time and sends the next when the answer is
// complete. The deadline is shared and checked between requests, so a request already sent is
// still waited for.
Result run(int port, const std::string& path, int conns, int seconds) {
  std::mutex mu;
  std::vector<double> lat;
  std::atomic<size_t> errors{0};
  auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> ts;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (int c = 0; c < conns; ++c)
    ts.emplace_back([&] {
      pinFromEnv("CLIENT_CPUS");
      int fd = testutil::dial(port);
      int one = 1;
      // Turns off Nagle's algorithm so that a small request is not held back waiting for an
      // acknowledgement.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::vector<double> mine;
      std::string buf;
      while (fd >= 0 && Clock::now() < end) {
        auto t0 = Clock::now();
        if (::write(fd, req.data(), req.size()) != ssize_t(req.size())) break;
        int status = read_answer(fd, buf);
        if (status != 200) {
          ++errors;
          break;
        }
        mine.push_back(ms_since(t0));
      }
      if (fd >= 0) ::close(fd);
      // Each thread merges once, after its loop, so waiting for the lock never enters a measured
      // latency.
      std::lock_guard lk(mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
    });
  for (auto& t : ts) t.join();
  std::sort(lat.begin(), lat.end());
  Result r;
  r.errors = errors;
  if (lat.empty()) return r;
  r.rps = double(lat.size()) / seconds;
  r.p50 = lat[lat.size() / 2];
  // For 250 samples the index is 247 (247.5 truncated); the min keeps it inside the vector.
  r.p99 = lat[std::min(lat.size() - 1, size_t(double(lat.size()) * 0.99))];
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int conns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 32;
  int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  LoadServer s;
  if (!s.start()) return 1;
  // An empty SERVER_CPUS counts as unset. The server is already running here because taskset needs
  // its pid, and -a applies the mask to all its existing threads.
  const char* cpus = std::getenv("SERVER_CPUS");
  std::string server_cpus = cpus && *cpus ? cpus : "0-1";
  (void)testutil::run_program("/usr/bin/taskset", {"-a", "-pc", server_cpus, std::to_string(s.server->process().pid())});
  s.user("own", "owner");
  s.user("viewer");
  testutil::TempDir t;
  std::string zip = site_zip(t.path() / "site.zip");
  const std::string b = "benchPagesBoundary";
  std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nBench\r\n--" + b +
                     "\r\nContent-Disposition: form-data; name=\"slug\"\r\n\r\nbench\r\n--" + b +
                     "\r\nContent-Disposition: form-data; name=\"zip\"; filename=\"s.zip\"\r\n\r\n" + zip + "\r\n--" + b +
                     "--\r\n";
  testutil::HttpRequest req{.method = "POST", .url = s.server->url("/api/admin/pages")};
  req.headers = {{"Authorization", "Bearer " + *auth::GenerateAccessToken("own", kLoadSecret, 600)},
                 {"Content-Type", "multipart/form-data; boundary=" + b}};
  req.body = body;
  auto created = testutil::http_do(req);
  if (!created || created->status != 201) return std::fprintf(stderr, "create page failed\n"), 1;
  std::string id(json::parse(created->body).at("page").at("id").as_string());
  s.call("own", "PUT", "/api/admin/pages/" + id + "/external", R"({"enabled":true})");
  // The config field is a string that itself holds JSON, hence the escaped quotes inside the
  // serialized object.
  auto ch = s.call("own", "POST", "/api/channels",
                   json::serialize(json::object{{"name", "bench"}, {"type", "page"},
                                                {"config", "{\"page_id\":\"" + id + "\"}"}}));
  if (ch.status != 201) return std::fprintf(stderr, "channel: %s\n", ch.body.c_str()), 1;
  std::string channel(json::parse(ch.body).at("channel").at("id").as_string());
  auto tk = s.call("viewer", "GET", "/api/channels/" + channel + "/page");
  if (tk.status != 200) return std::fprintf(stderr, "ticket: %s\n", tk.body.c_str()), 1;
  std::string ticket(json::parse(tk.body).at("ticket").as_string());
  int port = s.server->port();
  run(port, "/p/bench/app.js", conns, 1);  // warm-up
  // Both paths fetch the same app.js with the same load, so the two result lines can be compared
  // directly.
  for (auto [name, path] : {std::pair<std::string, std::string>{"external", "/p/bench/app.js"},
                            {"with ticket", "/p/bench/_t/" + ticket + "/app.js"}}) {
    auto r = run(port, path, conns, seconds);
    std::printf("%-12s %d connections, server on CPUs %s: %.0f req/s, p50 %.2f ms, p99 %.2f ms, errors %zu\n",
                name.c_str(), conns, server_cpus.c_str(), r.rps, r.p50, r.p99, r.errors);
  }
  return 0;
}
