// Anonymous clients that leave in the middle of a request, at network speed and from a few
// addresses, against the real binary: each is counted, not logged one by one; the log gains
// a few records that name the counts and the busiest addresses, and the honest neighbour is
// still answered.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/loopback_test.h"
#include "testutil/test_server.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace std::chrono_literals;
using net::loopback::Conn;
using testutil::TestServer;

namespace {

namespace json = boost::json;

// The server's records about requests whose client left.
struct Broken {
  size_t records = 0;
  int64_t counted = 0;
  bool counts_named = true;
  std::set<std::string> peers;
};

Broken broken_records(TestServer& srv) {
  Broken b;
  std::istringstream in(srv.process().out());
  for (std::string line; std::getline(in, line);) {
    if (line.find("request connection") == std::string::npos) continue;
    json::error_code ec;
    auto v = json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const auto& r = v.as_object();
    const auto msg = r.at("msg").as_string();
    if (msg != "request connection broke" && msg != "request connections broke") continue;
    ++b.records;
    auto n = r.if_contains("broken");
    auto peers = r.if_contains("peers");
    if (!n || !peers || !peers->is_object()) {
      b.counts_named = false;
      continue;
    }
    b.counted += n->to_number<int64_t>();
    for (const auto& kv : peers->as_object()) b.peers.emplace(kv.key());
  }
  return b;
}

TEST(ClientsLeaving, MidBodyCrowdIsCountedInAFewRecords) {
  testutil::TestServerOptions o;
  auto s = TestServer::start(o);
  ASSERT_TRUE(s) << s.error().message;
  auto& srv = **s;
  const auto log_file = srv.data_dir() / "qiro.log";
  ASSERT_TRUE(testutil::eventually([&] { return std::filesystem::exists(log_file); }));
  const auto size_before = std::filesystem::file_size(log_file);

  // A login head that promises 100 bytes, 3 of them, then the client is gone.
  const std::string left = "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: 100\r\n\r\n{\"u";
  constexpr int kPerAddress = 400;
  // Four addresses in four /24s: one /24 shares one per-address cap.
  const char* from[] = {"127.0.2.2", "127.0.3.3", "127.0.4.4", "127.0.5.5"};
  std::atomic<int> sent{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> crowd;
  for (const char* addr : from)
    crowd.emplace_back([&, addr] {
      const auto end = std::chrono::steady_clock::now() + 15s;
      for (int i = 0; i < kPerAddress && std::chrono::steady_clock::now() < end; ++i) {
        Conn c(srv.port(), false, addr);
        if (c.ok() && c.send(left)) ++sent;
      }
    });
  // The neighbour beside the crowd is answered.
  auto health = srv.get("/health");
  for (auto& t : crowd) t.join();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  ASSERT_GT(sent.load(), kPerAddress);

  // The first is written at once; the rest are in the record at the end of their window.
  Broken got;
  ASSERT_TRUE(testutil::eventually(
      [&] {
        got = broken_records(srv);
        return got.records >= 2 && got.counted >= sent.load() / 2;
      },
      60s))
      << got.records << " records counting " << got.counted << " of " << sent.load();
  std::this_thread::sleep_for(11s);  // past the last window: every one is in a record
  got = broken_records(srv);
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const auto grown = std::filesystem::file_size(log_file) - size_before;
  std::cout << sent.load() << " clients left mid-body in " << elapsed.count() << " s: " << got.records
            << " records counting " << got.counted << ", qiro.log +" << grown << " bytes\n";
  EXPECT_TRUE(got.counts_named);
  EXPECT_LE(got.records, size_t(elapsed.count() / 10 + 2)) << "more than one record per window";
  EXPECT_LE(got.counted, sent.load());
  for (const char* addr : from) EXPECT_TRUE(got.peers.contains(addr)) << addr << " not named";
  EXPECT_LT(grown, 100u * 1024);
}

}  // namespace
