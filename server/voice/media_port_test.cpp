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
  EXPECT_EQ((*p)->candidates().list().front().port, (*p)->mux()->port());
}

// Rooms keep copies of the media port's list; a public address announced later (a setting saved
// while the server runs) reaches every copy, with the media port's port, in place of the one
// before. An address already listed or an IPv6 one adds nothing.
TEST(MediaPort, CandidateCopiesFollowThePublicAddress) {
  rtc::Address lo;
  rtc::Address::parse_ip("127.0.0.1", lo);
  lo.port = 7000;
  voice::HostCandidates port(7000, {lo});
  voice::HostCandidates room = port;
  auto at = [](const char* text, uint16_t p) {
    rtc::Address a;
    rtc::Address::parse_ip(text, a);
    a.port = p;
    return a;
  };
  EXPECT_EQ(room.list(), std::vector<rtc::Address>{lo});
  EXPECT_TRUE(port.set_public(at("203.0.113.9", 1)));
  EXPECT_EQ(room.list(), (std::vector<rtc::Address>{lo, at("203.0.113.9", 7000)}));
  EXPECT_FALSE(port.set_public(at("203.0.113.9", 2)));  // the same address
  EXPECT_TRUE(port.set_public(at("127.0.0.2", 0)));
  EXPECT_EQ(room.list(), (std::vector<rtc::Address>{lo, at("127.0.0.2", 7000)}));
  EXPECT_TRUE(port.set_public(at("127.0.0.1", 0)));
  EXPECT_EQ(room.list(), std::vector<rtc::Address>{lo});
  EXPECT_TRUE(port.set_public(at("::1", 0)));  // IPv6: none
  EXPECT_EQ(room.list(), std::vector<rtc::Address>{lo});
  EXPECT_FALSE(port.set_public(std::nullopt));
  EXPECT_EQ(voice::HostCandidates().list(), std::vector<rtc::Address>{});
}

TEST(MediaPort, TheAddressWatcherAnnouncesOnThePort) {
  auto p = voice::MediaPort::open({.port = 0, .bind_ip = "127.0.0.1"});
  ASSERT_TRUE(p) << p.error().message;
  auto copy = (*p)->candidates();
  const size_t n = copy.size();
  rtc::Address a;
  rtc::Address::parse_ip("127.0.0.2", a);
  auto watch = (*p)->address_watcher();
  watch(a);
  ASSERT_EQ(copy.size(), n + 1);
  EXPECT_EQ(copy.list().back().ip_string(), "127.0.0.2");
  EXPECT_EQ(copy.list().back().port, (*p)->mux()->port());
  (*p)->add_public_ip("203.0.113.9");  // the start's announcement replaces it as well
  EXPECT_EQ(copy.list().back().ip_string(), "203.0.113.9");
  p->reset();
  watch(std::nullopt);  // kept after the port went: harmless
  EXPECT_EQ(copy.size(), n);
}
