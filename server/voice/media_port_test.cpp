// Host candidates and the media port setting.
#include <gtest/gtest.h>

#include "testutil/process.h"
#include "voice/media_port.h"

using namespace qirova;

TEST(MediaPort, CandidatesPutLoopbackLastAndThePublicAddressAfter) {
  auto c = voice::host_candidates(7000, "203.0.113.9");
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c.back().ip_string(), "203.0.113.9");
  EXPECT_EQ(c[c.size() - 2].ip_string(), "127.0.0.1");
  for (auto& a : c) {
    EXPECT_EQ(a.port, 7000);
    EXPECT_FALSE(a.v6);
  }
  // An address already listed, an IPv6 one or a non-address adds nothing.
  EXPECT_EQ(voice::host_candidates(7000, "127.0.0.1").size(), c.size() - 1);
  EXPECT_EQ(voice::host_candidates(7000, "::1").size(), c.size() - 1);
  EXPECT_EQ(voice::host_candidates(7000, "example.com").size(), c.size() - 1);
}

TEST(MediaPort, PortFromTheEnvironment) {
  struct Case { const char* value; int want; };  // -1: refused
  for (auto k : {Case{nullptr, 7478}, Case{"", 7478}, Case{"9000", 9000}, Case{"0", -1}, Case{"70000", -1},
                 Case{"12ab", -1}, Case{"-5", -1}}) {
    testutil::ScopedEnv env;
    if (k.value) env.set("VOICE_UDP_PORT", k.value); else env.unset("VOICE_UDP_PORT");
    auto p = voice::media_port_from_env();
    if (k.want < 0) EXPECT_FALSE(p) << k.value;
    else { ASSERT_TRUE(p); EXPECT_EQ(*p, k.want); }
  }
}

TEST(MediaPort, OpensOnLoopbackWithTheIceServers) {
  testutil::ScopedEnv env;
  env.set("STUN_SERVER", "127.0.0.1:3478");
  env.unset("TURN_URL");
  auto p = voice::MediaPort::open({.port = 0, .bind_ip = "127.0.0.1"});
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_NE((*p)->mux()->port(), 0);
  ASSERT_EQ((*p)->ice_servers().size(), 1u);
  EXPECT_EQ((*p)->ice_servers()[0].urls[0], "stun:127.0.0.1:3478");
  EXPECT_EQ((*p)->candidates().front().port, (*p)->mux()->port());
}
