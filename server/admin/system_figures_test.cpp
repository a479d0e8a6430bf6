// The process-information parsers on fixture texts.
#include <gtest/gtest.h>

#include "admin/system_figures.h"

namespace qirova::admin {
namespace {

// The label must be exactly "cpu", so a text opening with "cpu0" gives nothing. The total adds all
// the values, 10 + 20 + 30 + 40 + 50 = 150, and idle is the fourth, 40. Three values with the
// label make four fields, one short of what the parser asks for.
TEST(ProcParsers, CPULine) {
  auto c = ParseProcStatCPU("cpu 10 20 30 40 50\ncpu0 1 2 3 4 5\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->total, 150u);
  EXPECT_EQ(c->idle, 40u);
  EXPECT_FALSE(ParseProcStatCPU("cpu 10 20 30\n"));
  EXPECT_FALSE(ParseProcStatCPU("cpu0 10 20 30 40 50\n"));
  EXPECT_FALSE(ParseProcStatCPU(""));
  auto odd = ParseProcStatCPU("cpu  1 x 3 4 5");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->total, 13u);  // a field that does not parse counts 0
}

// The kB figures come out in bytes: 2048 * 1024 = 2097152 and 1024 * 1024 = 1048576.
TEST(ProcParsers, Meminfo) {
  auto m = ParseMeminfo("MemTotal:  2048 kB\nMemFree: 1 kB\nMemAvailable:   1024 kB\n");
  EXPECT_EQ(m.total, 2097152u);
  EXPECT_EQ(m.available, 1048576u);
  // A label without a number leaves the optional unset, so a reader can tell "not known" from 0.
  auto none = ParseMeminfo("MemTotal:\nSwap: 1 kB\n");
  EXPECT_FALSE(none.total);
  EXPECT_FALSE(none.available);
}

// Received bytes are the first number after the colon and sent bytes the ninth: 1000 + 3 = 1003
// and 2000 + 4 = 2004, with the 500 of "lo" left out. "eth1:3" has no space after the colon and
// must still split there.
TEST(ProcParsers, NetDev) {
  const char* text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
      "    lo: 500 5 0 0 0 0 0 0 500 5 0 0 0 0 0 0\n"
      "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
      "  eth1:3 1 0 0 0 0 0 0 4 1 0 0 0 0 0 0\n";
  auto n = ParseNetDev(text);
  EXPECT_EQ(n.rx, 1003u);
  EXPECT_EQ(n.tx, 2004u);
  auto lo = ParseNetDev("    lo: 500 5 0 0 0 0 0 0 500 5 0 0 0 0 0 0\n");
  EXPECT_EQ(lo.rx, 0u);
  EXPECT_EQ(lo.tx, 0u);
}

}  // namespace
}  // namespace qirova::admin
