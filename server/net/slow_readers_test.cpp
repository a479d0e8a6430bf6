// What slow readers of a file cost the real server over TLS: HTTP/1.1 clients with a small
// receive buffer and HTTP/2 clients with a small window, each reading a 2 MiB upload a few
// bytes at a time. The server's resident memory stays within a bound per reader while they
// read, and comes back near its idle level once they have gone. The load tool
// bench/slow_readers.cpp runs the same clients by the thousand.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testutil/process.h"
#include "testutil/raw_socket.h"
#include "testutil/sanitizer.h"
#include "testutil/slow_readers.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace qirova::testutil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr size_t kFileSize = 2 << 20;

class SlowReaderMemory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ::signal(SIGPIPE, SIG_IGN);
    dir_ = new TempDir();
    tls_port_ = free_port();
    Env e = base_env();
    e.erase("TLS_AUTO");  // self-signed
    e["PORT"] = std::to_string(free_port());
    e["TLS_PORT"] = std::to_string(tls_port_);
    e["JWT_SECRET"] = "slow-reader-test-secret-6b1e0c94d27a";
    e["EMAIL_ENABLED"] = "false";
    auto p = Process::start({.args = {}, .cwd = dir_->path(), .env = e});
    ASSERT_TRUE(p);
    proc_ = p->release();
    ASSERT_TRUE(proc_->wait_for("\"msg\":\"server listening\"", 60s)) << proc_->out() << proc_->err();
    fs::create_directories(dir_->path() / "data" / "uploads");
    std::ofstream(dir_->path() / "data" / "uploads" / "msg_0a1b2c3d_big.bin", std::ios::binary)
        << std::string(kFileSize, 'q');
  }
  static void TearDownTestSuite() {
    proc_->signal(SIGTERM);
    proc_->wait_exit(15s);
    delete proc_;
    delete dir_;
  }

  // Downloads that warm the server's threads up, then its resident memory once a trim had
  // time to follow them: the lowest of a few seconds of samples.
  static long idle_kib() {
    const std::string url = "https://127.0.0.1:" + std::to_string(tls_port_) + kPath;
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(fetch_tls(url, false), 200);
      EXPECT_EQ(fetch_tls(url, true), 200);
    }
    long low = rss_kib(proc_->pid());
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(100ms);
      low = std::min(low, rss_kib(proc_->pid()));
    }
    return low;
  }

  // n readers of the file take a few bytes each in turn for a while: the highest resident
  // memory meanwhile. Every reader must have got bytes and none may have been dropped.
  static long peak_while_reading(SlowReaders& readers, bool h2, size_t n) {
    SlowReaderOptions o{.port = tls_port_, .path = kPath, .h2 = h2};
    auto opened = readers.open(o, n, std::chrono::steady_clock::now() + kPatience);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    long peak = 0;
    // Twenty rounds at least; more while the answers are still on their way (a busy machine).
    const auto until = std::chrono::steady_clock::now() + kPatience;
    for (int round = 0; round < 20 || (readers.received() < n * 32 && std::chrono::steady_clock::now() < until);
         ++round) {
      readers.nibble(32);
      peak = std::max(peak, rss_kib(proc_->pid()));
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(readers.closed_by_server(), 0u);
    EXPECT_GE(readers.received(), n * 32);
    return peak;
  }

  static constexpr const char* kPath = "/uploads/msg_0a1b2c3d_big.bin";
  static inline TempDir* dir_ = nullptr;
  static inline Process* proc_ = nullptr;
  static inline int tls_port_ = 0;
};

// Per reader the server may hold its TLS connection (the library's state and record
// buffers while it writes) and one piece of the answer: 85 to 120 KiB measured. Two 256 KiB buffers per
// HTTP/1.1 answer, or a 64 KiB gather buffer per HTTP/2 connection, pass the bound; memory
// the heaps keep after the readers left fails the return. HTTP/1.1, then HTTP/2.
TEST_F(SlowReaderMemory, ReadersHoldLittleAndMemoryComesBack) {
  constexpr size_t kReaders = 200;
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    const long idle = idle_kib();
    long peak = 0;
    {
      SlowReaders readers;
      peak = peak_while_reading(readers, h2, kReaders);
    }
    std::printf("%s: %zu slow readers, RSS idle %ld KiB, peak %ld KiB (+%.1f KiB per reader)\n",
                h2 ? "HTTP/2" : "HTTP/1.1", kReaders, idle, peak, double(peak - idle) / double(kReaders));
    const long per_reader_bound = 160;  // KiB
    EXPECT_LT(peak - idle, memory_bound_kib(per_reader_bound * long(kReaders)))
        << "idle " << idle << " KiB, peak " << peak << " KiB";
    // Back within a small margin of idle once the trimmer followed the burst, while ordinary
    // traffic goes on: a health check on a new connection every quarter second never leaves
    // the server a quiet moment.
    long now = 0;
    const long back = memory_bound_kib(6 * 1024);
    const auto closed = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    std::atomic<int> checks{0}, failed{0};
    std::thread trickle([&] {
      const std::string health = "https://127.0.0.1:" + std::to_string(tls_port_) + "/health";
      while (!done.load()) {
        (fetch_tls(health, false) == 200 ? checks : failed).fetch_add(1);
        std::this_thread::sleep_for(250ms);
      }
    });
    // Seen only once a check has been answered: memory that is back before any traffic
    // (a bound as wide as the sanitizers' one) proves nothing about the trimmer beside it.
    EXPECT_TRUE(eventually([&] { return checks.load() > 0 && (now = rss_kib(proc_->pid())) - idle < back; }, kPatience))
        << "idle " << idle << " KiB, peak " << peak << " KiB, now " << now << " KiB";
    done = true;
    trickle.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(checks.load(), 0);
    std::printf("  back to %ld KiB after %.1f s\n", now,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count());
  }
}

// The server's send queues toward its TLS port (/proc/net/tcp and tcp6: bytes written and not
// yet taken by the peer, per established connection).
std::vector<long> send_queues(int port) {
  std::vector<long> out;
  char want[8];
  std::snprintf(want, sizeof want, "%04X", port);
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues;
      f >> sl >> local >> remote >> st >> queues;
      if (st != "01" || local.size() < 5 || local.substr(local.size() - 4) != want) continue;
      out.push_back(std::strtol(queues.substr(0, queues.find(':')).c_str(), nullptr, 16));
    }
  }
  return out;
}

// Readers that take nothing leave a bounded part of the 2 MiB answer in the kernel, not the
// whole autotuned send buffer (on loopback 1 to 3 MB each, the whole file here).
TEST_F(SlowReaderMemory, ReadersThatStopLeaveLittleInTheKernel) {
  constexpr size_t kReaders = 20;
  SlowReaders readers;
  auto opened = readers.open({.port = tls_port_, .path = kPath}, kReaders, std::chrono::steady_clock::now() + kPatience);
  ASSERT_TRUE(opened) << opened.error().message;
  // The queues have settled once every reader's is there and two looks a second apart agree.
  std::vector<long> last, now;
  ASSERT_TRUE(eventually([&] {
    std::this_thread::sleep_for(1s);
    now = send_queues(tls_port_);
    std::sort(now.begin(), now.end());
    const bool settled = now.size() >= kReaders && now == last;
    last = now;
    return settled;
  }));
  const long most = now.back();
  std::printf("%zu readers that stopped: the largest send queue %ld KiB\n", kReaders, most / 1024);
  // The bound (256 KiB unsent), one write past it and the few KiB the reader's window takes.
  EXPECT_LT(most, 640L << 10);
  EXPECT_GT(most, 0);
}

}  // namespace
