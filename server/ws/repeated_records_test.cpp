// What the real server writes about events a client repeats at will: a client's own mistake
// made again and again, messages that are no frame, requests abandoned just before a stop.
// Each is on record with all its counts, in a few records, never one per request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "testutil/live_server_fixture.h"
#include "testutil/wait.h"

namespace qirova::testfix {
namespace {

using namespace std::chrono_literals;

long env_or(const char* name, long dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : dflt;
}

int64_t number(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && (v->is_int64() || v->is_uint64()) ? v->to_number<int64_t>() : 0;
}

// SIGTERM, and the records of the whole run once the server is gone.
std::vector<json::object> stop(LiveServer& srv) {
  EXPECT_TRUE(srv.server->process().signal(SIGTERM));
  auto st = srv.server->process().wait_exit(testutil::kPatience);
  EXPECT_TRUE(st && st->exited && st->code == 0);
  return log_records(srv);
}

// Connects from a loopback address, writes the bytes and closes: a client that leaves.
bool send_and_leave(int port, const std::string& from, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in local{}, peer{};
  local.sin_family = peer.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
  peer.sin_port = htons(uint16_t(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  ::close(fd);
  return ok;
}

bool send_op(testutil::WsClient& c, std::string_view op, const json::object& d) {
  return bool(c.send_text(json::serialize(json::object{{"v", 1}, {"op", op}, {"d", d}})));
}

// One session resends one client_msg_id into a second channel again and again: every resend is
// answered VALIDATION_ERROR, and the server writes a few records counting them all, none an
// ERROR (the mistake is the client's).
TEST(RepeatedRecords, ResendsOfOneClientIdIntoAnotherChannel) {
  const int kResends = int(env_or("RESENDS", 300));
  LiveServer srv;
  srv.user("own", "owner");
  srv.user("r");
  const std::string a = srv.channel("own", {{"name", "first"}, {"type", "text"}});
  const std::string b = srv.channel("own", {{"name", "second"}, {"type", "text"}});
  ASSERT_FALSE(a.empty() || b.empty());
  auto c = srv.connect("r");
  ASSERT_TRUE(c);
  ASSERT_TRUE(send_op(*c, "MSG_SEND", {{"client_msg_id", "once"}, {"channel_id", a}, {"content", "hello"}}));
  ASSERT_TRUE(LiveServer::until(*c, "MSG_ACK"));
  int refused = 0;
  for (int i = 0; i < kResends; ++i) {
    ASSERT_TRUE(send_op(*c, "MSG_SEND", {{"client_msg_id", "once"}, {"channel_id", b}, {"content", "hello"}}));
    auto e = LiveServer::until(*c, "ERROR");
    ASSERT_TRUE(e) << "resend " << i << " not answered";
    if (json_text(e->at("d").as_object(), "code") == "VALIDATION_ERROR") ++refused;
  }
  EXPECT_EQ(refused, kResends);
  int64_t counted = 0;
  int written = 0;
  for (const auto& r : stop(srv)) {
    if (!json_text(r, "msg").starts_with("Failed to insert message")) continue;
    ++written;
    EXPECT_NE(json_text(r, "level"), "ERROR") << json::serialize(r);
    EXPECT_TRUE(json_text(r, "user") == "r") << json::serialize(r);
    counted += number(r, "count");
  }
  std::printf("%d resends: %d records counting %lld\n", kResends, written, static_cast<long long>(counted));
  EXPECT_LE(written, 3);
  EXPECT_EQ(counted, kResends);
}

// A flood of messages that are no frame from one session: a summary names the account and the
// address, each with its count. By hand (UNREADABLE_FRAMES=100000) the summary is waited for as
// its timer writes it; otherwise the stop writes it.
TEST(RepeatedRecords, UnreadableMessagesAreSummedByAccountAndAddress) {
  const bool by_hand = std::getenv("UNREADABLE_FRAMES") != nullptr;
  const int kFrames = int(env_or("UNREADABLE_FRAMES", 20000));
  LiveServer srv;
  srv.user("noisy");
  testutil::WsOptions o;
  o.from = "127.61.0.7";
  auto r = testutil::ws_connect(srv.server->port(), "/ws?token=" + LiveServer::token("noisy") + "&p=B3", o);
  ASSERT_TRUE(r && r->status == 101);
  auto& c = *r->client;
  ASSERT_TRUE(LiveServer::until(c, "READY"));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(c.send_text("not a frame " + std::to_string(i)));
  ASSERT_TRUE(c.send_text(R"({"v":1,"op":"PING"})"));
  ASSERT_TRUE(LiveServer::until(c, "PONG", 120s)) << "the messages before it were not all handled";
  auto summaries = [](const std::vector<json::object>& all) {
    std::vector<json::object> out;
    for (const auto& rec : all)
      if (json_text(rec, "msg") == "more unreadable gateway messages, dropped") out.push_back(rec);
    return out;
  };
  if (by_hand) {
    bool named = false;
    EXPECT_TRUE(testutil::eventually(
        [&] {
          for (const auto& s : summaries(log_records(srv))) named |= number(s, "count") >= 1000;
          return named;
        },
        65s));
    std::printf("a summary of >= 1000 within %.1f s of the first frame\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  int64_t total = 0;
  const auto all = stop(srv);
  for (const auto& rec : all)
    if (json_text(rec, "msg").starts_with("Failed to parse envelope")) ++total;
  for (const auto& s : summaries(all)) {
    const int64_t n = number(s, "count");
    total += n;
    std::printf("summary: %s\n", json::serialize(s).c_str());
    EXPECT_EQ(json_text(s, "user"), "noisy");
    EXPECT_EQ(number(s.at("accounts").as_object(), "noisy"), n);
    EXPECT_EQ(json_text(s, "ip"), "127.61.0.7");
    EXPECT_EQ(number(s.at("addresses").as_object(), "127.61.0.7"), n);
  }
  EXPECT_EQ(total, kFrames);
}

// Fifty clients at fifty addresses leave in the middle of their request body, and the server is
// stopped two seconds later, inside the spell: the records about them count all fifty.
TEST(RepeatedRecords, AStopWritesWhatTheThrottledRecordsHold) {
  constexpr int kClients = 50;
  LiveServer srv;
  for (int i = 0; i < kClients; ++i)
    ASSERT_TRUE(send_and_leave(srv.server->port(), "127.62.0." + std::to_string(i + 1),
                               "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                               "Content-Length: 1000\r\n\r\n{\"username\":"));
  std::this_thread::sleep_for(2s);
  int64_t broken = 0;
  std::set<std::string> peers;
  for (const auto& r : stop(srv)) {
    const std::string m = json_text(r, "msg");
    if (m != "request connection broke" && m != "request connections broke") continue;
    broken += number(r, "broken");
    if (!json_text(r, "peer").empty()) peers.insert(json_text(r, "peer"));
    std::printf("record: %s\n", json::serialize(r).c_str());
  }
  EXPECT_EQ(broken, kClients);
  EXPECT_FALSE(peers.empty());
}

}  // namespace
}  // namespace qirova::testfix
