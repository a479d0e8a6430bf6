// The configured own address: what a registration hands to the media port's watch, and the
// relay's peers at that address.
#include "turn/addresses.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "turn/client.h"
#include "turn/credentials.h"
#include "turn/loopback_udp.h"
#include "testutil/wait.h"

namespace qirova::turn {
namespace {
using namespace std::chrono_literals;

std::optional<rtc::Address> ip(const char* text) {
  rtc::Address a;
  if (!rtc::Address::parse_ip(text, a)) return std::nullopt;
  return a;
}

// What the watch was last given; `calls` counts them.
struct Watched {
  int calls = 0;
  std::optional<rtc::Address> last;
  AddressWatch watch() {
    return [this](std::optional<rtc::Address> a) {
      ++calls;
      last = a;
    };
  }
};

TEST(ConfiguredAddress, TheWatchHearsThePublicIpOrTheHostNamesAddress) {
  struct Case {
    const char* name;
    const char* public_ip;
    const char* hostname;
    Result<std::vector<std::string>> answer;
    std::optional<rtc::Address> want;
  };
  const std::vector<Case> cases = {
      {"public IP", "127.0.0.2", "", fail("unused"), ip("127.0.0.2")},
      {"public IP wins", "127.0.0.3", "media.example", std::vector<std::string>{"127.0.0.2"}, ip("127.0.0.3")},
      {"host name", "", "media.example", std::vector<std::string>{"::1", "127.0.0.2"}, ip("127.0.0.2")},
      {"IPv6 public IP", "::1", "", fail("unused"), std::nullopt},
      {"host name without IPv4", "", "media.example", std::vector<std::string>{"::1"}, std::nullopt},
      {"neither", "", "", fail("unused"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w;
    RegisterConfiguredSelfAddrsWith("127.0.0.9", "", nullptr, 1s);  // something else before
    WatchConfiguredAddress(w.watch());
    EXPECT_EQ(w.calls, 1);  // the latest registration, at once
    EXPECT_EQ(w.last, ip("127.0.0.9"));
    int lookups = 0;
    RegisterConfiguredSelfAddrsWith(
        c.public_ip, c.hostname,
        [&](std::string_view host, std::chrono::milliseconds) {
          ++lookups;
          EXPECT_EQ(host, "media.example");
          return c.answer;
        },
        1s);
    EXPECT_EQ(w.calls, 2);
    EXPECT_EQ(w.last, c.want);
    EXPECT_EQ(lookups, std::string(c.public_ip).empty() && *c.hostname ? 1 : 0);
    WatchConfiguredAddress(nullptr);
  }
}

TEST(ConfiguredAddress, AHostNameThatDoesNotResolveLeavesTheAddress) {
  Watched w;
  RegisterConfiguredSelfAddrsWith("127.0.0.2", "", nullptr, 1s);
  WatchConfiguredAddress(w.watch());
  RegisterConfiguredSelfAddrsWith(
      "", "gone.example", [](std::string_view, std::chrono::milliseconds) -> Result<std::vector<std::string>> {
        return fail("no such host");
      },
      1s);
  EXPECT_EQ(w.calls, 1);
  EXPECT_EQ(w.last, ip("127.0.0.2"));
  WatchConfiguredAddress(nullptr);
}

// The relay's periodic look-up moves the address only when the settings name that host name
// and no public IP; a name that did not resolve at its registration is picked up then too.
TEST(ConfiguredAddress, TheHostNamesNewAddressReachesTheWatch) {
  auto lookup = [](Result<std::vector<std::string>> answer) {
    return [answer](std::string_view, std::chrono::milliseconds) { return answer; };
  };
  Watched w;
  RegisterConfiguredSelfAddrsWith("", "media.example", lookup(std::vector<std::string>{"127.0.0.2"}), 1s);
  WatchConfiguredAddress(w.watch());
  ConfiguredHostMoved("other.example", *ip("127.0.0.3"));
  ConfiguredHostMoved("media.example", *ip("127.0.0.2"));  // where it is already
  EXPECT_EQ(w.calls, 1);
  ConfiguredHostMoved("media.example", *ip("127.0.0.3"));
  EXPECT_EQ(w.calls, 2);
  EXPECT_EQ(w.last, ip("127.0.0.3"));

  RegisterConfiguredSelfAddrsWith("127.0.0.4", "media.example", nullptr, 1s);  // a public IP wins
  ConfiguredHostMoved("media.example", *ip("127.0.0.5"));
  EXPECT_EQ(w.last, ip("127.0.0.4"));

  RegisterConfiguredSelfAddrsWith("", "late.example", lookup(fail("no such host")), 1s);
  EXPECT_EQ(w.last, ip("127.0.0.4"));
  ConfiguredHostMoved("late.example", *ip("127.0.0.6"));
  EXPECT_EQ(w.last, ip("127.0.0.6"));
  WatchConfiguredAddress(nullptr);
}

// The relay's own address (the configured one) is this host's: the media port there is a peer
// too, beside the addresses the start-up lists.
TEST(ConfiguredAddress, TheRelayReachesTheMediaPortAtItsOwnAddress) {
  int media = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
  ASSERT_EQ(::bind(media, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t sl = sizeof sa;
  getsockname(media, reinterpret_cast<sockaddr*>(&sa), &sl);
  const uint16_t media_port = ntohs(sa.sin_port);
  rtc::Address at_own = *ip("127.0.0.2");
  at_own.port = media_port;

  RelayEnv env;
  env.allowed_peers = [&] { return std::vector<rtc::Address>{loopback(media_port)}; };
  auto build = StandardBuild(std::move(env));
  auto built = build(BuildArgs{0, *ip("127.0.0.2"), "secret", "qirova"});
  ASSERT_TRUE(built) << built.error().message;
  auto c = Client::open(loopback(built->server->port()), false);
  ASSERT_TRUE(c);
  auto creds = MakeCredentials("secret", std::chrono::seconds(600), "diag", unix_now());
  (*c)->set_credentials(creds->username, creds->password);
  ASSERT_TRUE((*c)->allocate());
  ASSERT_EQ((*c)->create_permission(at_own)->error, 0);
  const uint8_t ping[] = {1, 2, 3};
  (*c)->send_indication(at_own, ping);
  pollfd p{media, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, int(testutil::kPatience.count())), 1);
  ::close(media);
}

}  // namespace
}  // namespace qirova::turn
