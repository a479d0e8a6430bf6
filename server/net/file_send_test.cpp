// File answers from outside, over plain HTTP/1.1 and TLS: a multi-MiB file whole, in
// byte ranges and by HEAD on one kept-alive connection; a client that reads slowly, one
// that takes nothing, one that leaves mid-body; a file truncated or replaced while sent;
// TLS answers waiting for the capped memory of file answers.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "common/log_capture.h"
#include "http/file_serve.h"
#include "net/loopback_test.h"
#include "net/pieces.h"
#include "testutil/process.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace std::chrono_literals;
using net::loopback::Conn;
using net::loopback::Running;
namespace fs = std::filesystem;

namespace {

constexpr int kSmallRcvbuf = 32 * 1024;

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 4 <= n; i += 4) {
    uint32_t v = g();
    std::memcpy(&s[i], &v, 4);
  }
  return s;
}

void write_file(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// Serves <dir>/<name> for GET /f/<name>, as the file routes do; /ping answers a text.
net::Handler file_handler(const fs::path& dir) {
  return [dir](http::Ctx& c) {
    if (c.req.path == "/ping") return c.text(200, "text/plain", "pong");
    http::serve_disk_file(c, (dir / c.req.path.substr(3)).string());
  };
}

std::string get(const std::string& path, const std::string& extra = "", const char* method = "GET") {
  return std::string(method) + " " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// The value of a header in an answer's head ("" when absent).
std::string header(const std::string& head, const std::string& name) {
  auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

size_t content_length(const std::string& head) { return std::stoull("0" + header(head, "Content-Length")); }

long cpu_micros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000L + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string descriptor_list() {
  std::string out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) out += fs::read_symlink(e.path(), ec).string() + " ";
  return out;
}

struct FileFixture {
  testutil::TempDir dir;
  std::string data;
  explicit FileFixture(size_t size = (6 << 20) + 12345) : data(random_bytes(size, 7)) {
    write_file(dir.path() / "big.bin", data);
  }
};

bool logged(const std::shared_ptr<log::LogCapture>& logs, std::string_view msg) {
  auto m = logs->msgs();
  return std::find(m.begin(), m.end(), msg) != m.end();
}

}  // namespace

// Whole, ranges (first, middle, last, suffix, past the end: 416) and HEAD, one after the
// other on one connection: equal bytes, the announced lengths, the same head for HEAD.
TEST(FileSend, WholeRangesAndHeadOnOneConnection) {
  FileFixture fx;
  const size_t size = fx.data.size();
  for (bool tls : {false, true}) {
    Running r(file_handler(fx.dir.path()), {}, tls);
    Conn c(r.port, tls);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(get("/f/big.bin")));
    std::string whole_head = c.read_head();
    ASSERT_TRUE(whole_head.starts_with("HTTP/1.1 200 ")) << whole_head;
    ASSERT_EQ(content_length(whole_head), size);
    EXPECT_FALSE(header(whole_head, "Last-Modified").empty());
    EXPECT_TRUE(c.read_exact(size) == fx.data) << "tls=" << tls;

    struct Case {
      std::string range;
      size_t start, length;
    };
    const Case cases[] = {
        {"bytes=0-99", 0, 100},
        {"bytes=3000000-3999999", 3000000, 1000000},
        {"bytes=" + std::to_string(size - 100) + "-", size - 100, 100},
        {"bytes=-1000", size - 1000, 1000},
        {"bytes=" + std::to_string(size - 10) + "-" + std::to_string(size + 500), size - 10, 10},
    };
    for (const auto& k : cases) {
      ASSERT_TRUE(c.send(get("/f/big.bin", "Range: " + k.range + "\r\n")));
      std::string head = c.read_head();
      ASSERT_TRUE(head.starts_with("HTTP/1.1 206 ")) << k.range << ": " << head;
      EXPECT_EQ(header(head, "Content-Range"), "bytes " + std::to_string(k.start) + "-" +
                                                   std::to_string(k.start + k.length - 1) + "/" + std::to_string(size));
      ASSERT_EQ(content_length(head), k.length) << k.range;
      EXPECT_TRUE(c.read_exact(k.length) == fx.data.substr(k.start, k.length)) << k.range << " tls=" << tls;
    }
    ASSERT_TRUE(c.send(get("/f/big.bin", "Range: bytes=" + std::to_string(size) + "-\r\n")));
    std::string past = c.read_head();
    EXPECT_TRUE(past.starts_with("HTTP/1.1 416 ")) << past;
    EXPECT_EQ(header(past, "Content-Range"), "bytes */" + std::to_string(size));
    c.read_exact(content_length(past));

    ASSERT_TRUE(c.send(get("/f/big.bin", "", "HEAD")));
    EXPECT_EQ(c.read_head(), whole_head) << "HEAD answers the head of GET, tls=" << tls;
    // Nothing followed the head: the next answer starts right after it.
    ASSERT_TRUE(c.send(get("/ping")));
    std::string ping = c.read_head();
    EXPECT_TRUE(ping.starts_with("HTTP/1.1 200 ")) << ping;
    EXPECT_EQ(c.read_exact(4), "pong");
  }
}

// A client that stops reading mid-body: the answer waits on the socket, holding no worker
// (a one-worker pool still answers another client) and using no CPU meanwhile; once the
// client reads again it gets every byte, and the connection is kept.
TEST(FileSend, SlowReaderHoldsNoWorkerAndNoCpu) {
  FileFixture fx;
  for (bool tls : {false, true}) {
    net::ServerOptions o;
    o.body_timeout = 10min;
    Running r(file_handler(fx.dir.path()), o, tls, 1);
    Conn slow(r.port, tls, nullptr, kSmallRcvbuf);
    ASSERT_TRUE(slow.ok());
    ASSERT_TRUE(slow.send(get("/f/big.bin")));
    std::string head = slow.read_head();
    ASSERT_EQ(content_length(head), fx.data.size()) << head;
    std::string body = slow.read_exact(100000);

    // A spinning connection would burn most of this pause on one CPU.
    long cpu0 = cpu_micros();
    auto t0 = std::chrono::steady_clock::now();
    Conn other(r.port, tls);
    ASSERT_TRUE(other.send(get("/ping")));
    EXPECT_TRUE(other.read_head().starts_with("HTTP/1.1 200 ")) << "tls=" << tls;
    std::this_thread::sleep_for(1s);
    long cpu = cpu_micros() - cpu0;
    long wall = long(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_LT(cpu, wall / 4) << "tls=" << tls;

    body += slow.read_exact(fx.data.size() - body.size());
    EXPECT_TRUE(body == fx.data) << "tls=" << tls;
    ASSERT_TRUE(slow.send(get("/ping")));
    EXPECT_TRUE(slow.read_head().starts_with("HTTP/1.1 200 ")) << "kept alive after the body, tls=" << tls;
  }
}

// A client that starts downloading big.bin through a small receive buffer, takes part of
// the body and leaves the way `leave` does.
static void leave_mid_file(int port, bool tls, void (Conn::*leave)()) {
  Conn gone(port, tls, nullptr, kSmallRcvbuf);
  ASSERT_TRUE(gone.send(get("/f/big.bin")));
  ASSERT_FALSE(gone.read_head().empty());
  gone.read_exact(200000);
  (gone.*leave)();
}

// A client that takes nothing of the answer for body_timeout is dropped (the pause is
// several times the time-out); clients that leave mid-body cost nothing afterwards: the
// server goes on serving and its descriptors (sockets and files) go back to what they were.
TEST(FileSend, StalledAndDepartedClientsAreLetGo) {
  FileFixture fx(24 << 20);
  for (bool tls : {false, true}) {
    net::ServerOptions o;
    o.body_timeout = 300ms;
    o.io_threads = 1;  // its event descriptors exist once the first connection came
    Running r(file_handler(fx.dir.path()), o, tls);
    {
      Conn warm(r.port, tls);
      ASSERT_TRUE(warm.send(get("/ping")));
      warm.read_head();
    }
    const size_t fds = open_descriptors();

    {
      Conn stalled(r.port, tls, nullptr, kSmallRcvbuf);
      ASSERT_TRUE(stalled.send(get("/f/big.bin")));
      std::this_thread::sleep_for(2s);
      std::string got = stalled.read_until_closed(60s);
      EXPECT_TRUE(stalled.closed_within(1s)) << "tls=" << tls;
      EXPECT_LT(got.size(), fx.data.size()) << "dropped before the end, tls=" << tls;
    }
    for (int i = 0; i < 3; ++i) leave_mid_file(r.port, tls, &Conn::abort);
    {
      Conn after(r.port, tls);
      ASSERT_TRUE(after.send(get("/f/big.bin", "Range: bytes=0-9\r\n")));
      EXPECT_TRUE(after.read_head().starts_with("HTTP/1.1 206 ")) << "tls=" << tls;
      EXPECT_EQ(after.read_exact(10), fx.data.substr(0, 10));
    }
    EXPECT_TRUE(testutil::eventually([&] { return open_descriptors() <= fds; }, testutil::kPatience))
        << "tls=" << tls << ": " << open_descriptors() << " descriptors open, " << fds << " before: " << descriptor_list();
  }
}

// A client that closes its half and then resets mid-file: the server's next sendfile
// fails with EPIPE. That must end the answer (no body time-out helps here: it is ten
// minutes), give back its socket and file, and leave the server serving.
TEST(FileSend, AClientThatClosesAndResetsMidFileIsLetGo) {
  FileFixture fx(24 << 20);
  net::ServerOptions o;
  o.body_timeout = 10min;
  o.io_threads = 1;
  Running r(file_handler(fx.dir.path()), o, false);
  {
    Conn warm(r.port, false);
    ASSERT_TRUE(warm.send(get("/ping")));
    warm.read_head();
  }
  const size_t fds = open_descriptors();
  for (int i = 0; i < 3; ++i) leave_mid_file(r.port, false, &Conn::close_then_reset);
  EXPECT_TRUE(testutil::eventually([&] { return open_descriptors() <= fds; }, testutil::kPatience))
      << open_descriptors() << " descriptors open, " << fds << " before: " << descriptor_list();
  Conn after(r.port, false);
  ASSERT_TRUE(after.send(get("/f/big.bin", "Range: bytes=0-9\r\n")));
  EXPECT_TRUE(after.read_head().starts_with("HTTP/1.1 206 "));
  EXPECT_EQ(after.read_exact(10), fx.data.substr(0, 10));
}

// A file truncated while it is sent: never more than the announced length, the bytes that
// came are the file's, and the connection ends. A file replaced meanwhile (renamed over)
// is sent as it was when the answer began.
TEST(FileSend, FileChangedWhileSent) {
  auto logs = log::LogCapture::install();
  for (bool tls : {false, true}) {
    for (bool truncate : {true, false}) {
      testutil::TempDir dir;
      const std::string data = random_bytes(24 << 20, 11);
      write_file(dir.path() / "f.bin", data);
      net::ServerOptions o;
      o.body_timeout = 10min;
      Running r(file_handler(dir.path()), o, tls);
      Conn c(r.port, tls, nullptr, kSmallRcvbuf);
      ASSERT_TRUE(c.send(get("/f/f.bin")));
      std::string head = c.read_head();
      ASSERT_EQ(content_length(head), data.size()) << head;
      std::string body = c.read_exact(1 << 20);
      if (truncate) {
        ASSERT_EQ(::truncate((dir.path() / "f.bin").c_str(), 8 << 20), 0);
      } else {
        write_file(dir.path() / "new.bin", random_bytes(data.size(), 12));
        fs::rename(dir.path() / "new.bin", dir.path() / "f.bin");
      }
      if (truncate) {
        body += c.read_until_closed(60s);
        EXPECT_TRUE(c.closed_within(1s)) << "tls=" << tls;
        EXPECT_LT(body.size(), data.size()) << "tls=" << tls;
        EXPECT_TRUE(body == data.substr(0, body.size())) << "tls=" << tls;
        EXPECT_TRUE(testutil::eventually([&] { return logged(logs, "file answer cut short, connection closed"); }));
      } else {
        body += c.read_exact(data.size() - body.size());
        EXPECT_TRUE(body == data) << "tls=" << tls;
        ASSERT_TRUE(c.send(get("/ping")));
        EXPECT_TRUE(c.read_head().starts_with("HTTP/1.1 200 ")) << "tls=" << tls;
      }
    }
  }
}

// TLS file answers share a capped pool of pieces. With the cap at one piece and a client
// that stopped reading holding it, other answers go on; another file answer waits for the
// piece (holding nothing) and is served in full once it comes back, or, past the wait, is
// answered 503 with Retry-After, and the connection serves on.
TEST(FileSend, FileMemoryCapMakesTlsAnswersWaitThenRefuses) {
  FileFixture fx;
  for (bool served : {true, false}) {
    SCOPED_TRACE(served ? "the piece comes back" : "the wait ends first");
    net::ServerOptions o;
    o.file_memory = net::kFilePiece;
    o.file_memory_wait = served ? 60s : 200ms;
    Running r(file_handler(fx.dir.path()), o, true);
    auto slow = std::make_unique<Conn>(r.port, true, nullptr, kSmallRcvbuf);
    ASSERT_TRUE(slow->send(get("/f/big.bin")));
    ASSERT_EQ(content_length(slow->read_head()), fx.data.size());

    Conn next(r.port, true);
    ASSERT_TRUE(next.send(get("/f/big.bin")));
    Conn other(r.port, true);
    ASSERT_TRUE(other.send(get("/ping")));
    EXPECT_TRUE(other.read_head().starts_with("HTTP/1.1 200 "));
    if (served) {
      slow->abort();
      std::string head = next.read_head();
      ASSERT_EQ(content_length(head), fx.data.size()) << head;
      EXPECT_TRUE(next.read_exact(fx.data.size()) == fx.data);
    } else {
      std::string head = next.read_head();
      EXPECT_TRUE(head.starts_with("HTTP/1.1 503 ")) << head;
      EXPECT_EQ(header(head, "Retry-After"), "1");
      next.read_exact(content_length(head));
      slow->abort();
      ASSERT_TRUE(next.send(get("/f/big.bin")));
      head = next.read_head();
      ASSERT_EQ(content_length(head), fx.data.size()) << head;
      EXPECT_TRUE(next.read_exact(fx.data.size()) == fx.data);
    }
  }
}

// One address's share: with the pool at 8 pieces, half of them per address and 6 TLS
// connections per address, ten slow readers from 127.0.0.1 get 4 answers that hold a piece
// each and 503 with Retry-After for the rest (the piece share, then the connection share,
// refused after the handshake). Meanwhile another address (127.0.0.2) is served every time.
// The same when 127.0.0.1 is a trusted proxy whose requests name no other client.
TEST(FileSend, OneAddressHoldsOnlyItsShareOfFileMemoryAndConnections) {
  FileFixture fx;
  write_file(fx.dir.path() / "small.bin", std::string(10 * 1024, 's'));
  for (bool proxy : {false, true}) {
    SCOPED_TRACE(proxy ? "127.0.0.1 is a trusted proxy" : "no proxy");
    net::ServerOptions o;
    o.file_memory = 8 * net::kFilePiece;
    o.file_memory_per_client = 4 * net::kFilePiece;
    o.max_tls_per_client = 6;
    o.file_memory_wait = 60s;   // a wait for a piece would hang the other address's answers
    o.refused_head_wait = 30s;  // a refused connection's head may come late on a busy machine
    if (proxy) o.is_trusted_proxy = [](std::string_view peer) { return peer == "127.0.0.1"; };
    Running r(file_handler(fx.dir.path()), o, true);
    std::vector<std::unique_ptr<Conn>> slow;
    int served = 0, busy = 0;
    for (int i = 0; i < 10; ++i) {
      auto c = std::make_unique<Conn>(r.port, true, "127.0.0.1", kSmallRcvbuf);
      ASSERT_TRUE(c->ok()) << i;
      ASSERT_TRUE(c->send(get("/f/big.bin")));
      std::string head = c->read_head();
      if (head.starts_with("HTTP/1.1 200 ")) {
        ++served;
      } else {
        EXPECT_TRUE(head.starts_with("HTTP/1.1 503 ")) << head;
        EXPECT_EQ(header(head, "Retry-After"), "5") << head;
        ++busy;
      }
      slow.push_back(std::move(c));  // held open, reading nothing more
    }
    EXPECT_EQ(served, 4);
    EXPECT_EQ(busy, 6);
    for (int i = 0; i < 20; ++i) {
      Conn other(r.port, true, "127.0.0.2");
      ASSERT_TRUE(other.ok()) << i;
      ASSERT_TRUE(other.send(get("/f/small.bin")));
      std::string head = other.read_head();
      EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << i << ": " << head;
      EXPECT_EQ(other.read_exact(content_length(head)).size(), 10u * 1024);
    }
    // Once the readers leave, the address has its share again.
    slow.clear();
    EXPECT_TRUE(testutil::eventually([&] {
      Conn again(r.port, true, "127.0.0.1");
      return again.ok() && again.send(get("/f/small.bin")) && again.read_head().starts_with("HTTP/1.1 200 ");
    }));
  }
}

// A few addresses can't take every piece. With the pool at 64 pieces, 24 of them kept for
// addresses holding fewer than kFewPieces and half the pool per address, 4 addresses × 20
// slow TLS readers of a large file hold what they can and the rest is refused (503); meanwhile
// another address's small file answers 200 every time, and every refusal is counted in the
// log with the readers' addresses.
TEST(FileSend, FewAddressesCannotTakeTheReserveOfFileMemory) {
  FileFixture fx;
  write_file(fx.dir.path() / "small.bin", std::string(10 * 1024, 's'));
  auto logs = log::LogCapture::install();
  net::ServerOptions o;
  o.file_memory = 64 * net::kFilePiece;
  o.file_memory_reserve = 24 * net::kFilePiece;
  o.file_memory_per_client = 32 * net::kFilePiece;
  o.file_memory_wait = 200ms;
  o.refused_head_wait = 30s;
  Running r(file_handler(fx.dir.path()), o, true);
  // Four addresses (the share is one address's).
  const std::string readers[] = {"127.0.0.1", "127.0.2.1", "127.0.3.1", "127.0.4.1"};
  std::vector<std::unique_ptr<Conn>> slow;
  int served = 0, busy = 0;
  std::map<std::string, int> busy_of;
  for (const auto& addr : readers) {
    const size_t first = slow.size();
    for (int i = 0; i < 20; ++i) {
      slow.push_back(std::make_unique<Conn>(r.port, true, addr.c_str(), kSmallRcvbuf));
      ASSERT_TRUE(slow.back()->ok()) << addr << " " << i;
      ASSERT_TRUE(slow.back()->send(get("/f/big.bin")));
    }
    for (size_t i = first; i < slow.size(); ++i) {
      std::string head = slow[i]->read_head();
      if (head.starts_with("HTTP/1.1 200 ")) ++served;
      else if (head.starts_with("HTTP/1.1 503 ")) {
        ++busy;
        ++busy_of[addr];
      } else {
        ADD_FAILURE() << addr << ": " << head;
      }
    }
  }
  EXPECT_GT(busy, 0) << "the readers wanted more than the pool holds";
  EXPECT_EQ(served + busy, 80);
  for (int i = 0; i < 20; ++i) {
    Conn other(r.port, true, "127.0.5.1");
    ASSERT_TRUE(other.ok()) << i;
    ASSERT_TRUE(other.send(get("/f/small.bin")));
    std::string head = other.read_head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << i << ": " << head;
    EXPECT_EQ(other.read_exact(content_length(head)).size(), 10u * 1024);
  }
  // The refusals come in one spell, shorter than the WARN's interval: the line written at the
  // first names one address, and the rest follow in a line of their own once the interval
  // passed, with no further refusal to carry them.
  std::string text;
  auto logged = [&](const char* addr) { return text.find("\"" + std::string(addr) + "\":") != std::string::npos; };
  EXPECT_TRUE(testutil::eventually([&] {
    text.clear();
    int refused = 0;
    for (const auto& line : logs->lines()) {
      if (line.find("file answers refused for want of memory (503)") == std::string::npos) continue;
      text += line;
      if (auto at = line.find("\"refused\":"); at != std::string::npos) refused += std::atoi(line.c_str() + at + 10);
    }
    return refused == busy;
  })) << text;
  for (const auto& [addr, n] : busy_of) EXPECT_TRUE(logged(addr.c_str())) << addr << " refused " << n << ": " << text;
  EXPECT_FALSE(logged("127.0.5.1")) << text;
}

// The pool's reserve: answers without it stop short of the reserve and wait; a piece given
// back while the reserve is in use goes to a waiter who may take from it, not to them.
TEST(FileSend, PiecePoolKeepsItsReserveFromOtherWaiters) {
  net::PiecePool pool(4 * net::kFilePiece, 2 * net::kFilePiece);
  std::vector<char*> held;
  for (int i = 0; i < 2; ++i) held.push_back(pool.try_take(false));
  EXPECT_EQ(pool.try_take(false), nullptr);
  for (int i = 0; i < 2; ++i) held.push_back(pool.try_take(true));
  EXPECT_EQ(pool.try_take(true), nullptr);
  for (char* p : held) ASSERT_NE(p, nullptr);

  std::vector<std::pair<bool, char*>> granted;  // (may take from the reserve, piece)
  auto waiter = [&](bool reserve) {
    auto w = std::make_shared<net::PieceWaiter>();
    w->reserve = reserve;
    w->grant = [&granted, reserve](char* p) { granted.emplace_back(reserve, p); };
    EXPECT_EQ(pool.take_or_wait(w), nullptr);
    return w;
  };
  auto bulk = waiter(false);
  auto few = waiter(true);
  pool.give(held.back());  // in the reserve: to the waiter who may use it
  held.pop_back();
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_TRUE(granted[0].first);
  // Back to 3 in answers, then 2: the bulk waiter would still be in the reserve.
  pool.give(granted[0].second);
  pool.give(held.back());
  held.pop_back();
  EXPECT_EQ(granted.size(), 1u);
  pool.give(held.back());  // 1 in answers: the bulk waiter's turn
  held.pop_back();
  ASSERT_EQ(granted.size(), 2u);
  EXPECT_FALSE(granted[1].first);
  pool.give(granted[1].second);
  for (char* p : held) pool.give(p);
  EXPECT_EQ(pool.in_use(), 0u);
}
