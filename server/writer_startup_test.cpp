// The writer, message cache and retention steps of the real binary's start-up and shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "testutil/process.h"
#include "testutil/test_server.h"

using namespace qirova::testutil;
using namespace std::chrono_literals;

// Runs the server with two cache settings, reads the start-up steps from its log, then stops it
// with SIGTERM.
TEST(WriterStartup, CacheSizesFromEnvironmentWriterAndRetentionStartAndStop) {
  TestServerOptions opt;
  // 20 lies below the allowed 50 to 2000, so the default 200 applies; the spaces around 300 are
  // ignored.
  opt.env["MSG_CACHE_MSGS_PER_CHANNEL"] = "20";
  opt.env["MSG_CACHE_MAX_CHANNELS"] = " 300 ";
  auto srv = TestServer::start(opt);
  ASSERT_TRUE(srv) << srv.error().message;
  auto& p = (*srv)->process();
  // This is the last of the three steps, so the output copied next already holds the other two.
  ASSERT_TRUE(p.wait_for("Retention job started (every 10 minutes)", kPatience, Stream::Out)) << p.out();
  std::string out = p.out();
  auto at = [&](std::string_view s) { return out.find(s); };
  EXPECT_NE(at("\"msg\":\"DB worker started\""), std::string::npos);
  EXPECT_NE(at("\"msg\":\"[cache] MSG_CACHE_MSGS_PER_CHANNEL=20 is out of range [50, 2000]; using default 200\""),
            std::string::npos);
  auto configured = at("\"msg\":\"[cache] msg cache configured (env: MSG_CACHE_MAX_CHANNELS / MSG_CACHE_MSGS_PER_CHANNEL)\"");
  ASSERT_NE(configured, std::string::npos);
  auto line_end = out.find('\n', configured);
  // Limits the two value checks to the cache's own log line.
  std::string line = out.substr(configured, line_end - configured);
  EXPECT_NE(line.find("\"max_channels\":300"), std::string::npos) << line;
  EXPECT_NE(line.find("\"msgs_per_channel\":200"), std::string::npos) << line;
  // In start-up order: the writer, then the cache, then the retention job.
  EXPECT_LT(at("DB worker started"), configured);
  EXPECT_LT(configured, at("Retention job started"));

  // The signal must lead to a normal exit with code 0, not kill the process.
  ASSERT_TRUE(p.signal(SIGTERM));
  auto st = p.wait_exit(kPatience);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0) << p.err();
}
