// READY's unread, mention and direct-message parts on a larger generated world,
// checked against counts worked out here from the rows as inserted: many channels
// (with and without messages, hidden ones, voice ones), read markers before, at and
// past the end, own, deleted and other users' mentions, conversations whose last
// activity ties, and a partner whose account is gone.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "config/build_info.h"
#include "ws/bootstrap_test_fixture.h"
#include "ws/ready.h"
#include "ws/version.h"

namespace qirova::ws {
namespace {
using namespace testing;
using Strs = std::vector<std::string>;

struct Msg {
  int64_t id;
  std::string target;
  std::string author;
  bool deleted;
  std::string mentions;
  int64_t created;  // unix seconds
};

struct World {
  Fixture fx{"ready-counts-world"};
  std::mt19937 rng{11};
  std::vector<Msg> msgs;
  std::map<std::string, int64_t> markers;  // my read markers
  int seq = 0;

  int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

  // Written by me or by one of `others`.
  void message(const std::string& target, const std::string& type, int64_t created, const Strs& others) {
    int a = pick(static_cast<int>(others.size()) + 1);
    static const Strs mentions{"", R"(["me"])", R"(["o1"])", R"(["o2","me"])"};
    db::Message m;
    m.target_type = type;
    m.target_id = target;
    m.author_id = a == 0 ? "me" : others[a - 1];
    m.client_msg_id = "w-" + std::to_string(++seq);
    m.content = "x";
    m.mentions = mentions[pick(4)];
    bool deleted = pick(5) == 0;
    if (deleted) m.deleted_at = time::from_unix_seconds(created + 1);
    m.created_at = time::from_unix_seconds(created);
    Fixture::must(db::insert(fx.d(), m));
    msgs.push_back({m.id, target, m.author_id, deleted, m.mentions, created});
  }

  // Some messages, then maybe a marker: none, zero, at a message, past the end.
  void fill(const std::string& target, const std::string& type, const std::vector<int64_t>& times,
            const Strs& others = {"o1", "o2", "o3"}) {
    size_t before = msgs.size();
    int n = pick(8);
    for (int i = 0; i < n; ++i) message(target, type, times[pick(static_cast<int>(times.size()))], others);
    int64_t marker = -1;
    switch (pick(4)) {
      case 0: break;
      case 1: marker = 0; break;
      case 2:
        if (msgs.size() > before) marker = msgs[before + pick(static_cast<int>(msgs.size() - before))].id;
        break;
      case 3: marker = int64_t(1) << 40; break;
    }
    if (marker >= 0) {
      fx.read(target, "me", marker);
      markers[target] = marker;
    }
  }

  int64_t unread(const std::string& target, bool mentions_only) const {
    auto it = markers.find(target);
    int64_t last = it == markers.end() ? 0 : it->second;
    int64_t n = 0;
    for (const auto& m : msgs)
      if (m.target == target && m.id > last && !m.deleted && m.author != "me" &&
          (!mentions_only || m.mentions.find("me") != std::string::npos))
        ++n;
    return n;
  }
};

std::string counts_json(const std::map<std::string, int64_t>& m) {
  json::object o;
  for (const auto& [k, v] : m)
    if (v > 0) o.emplace(k, v);
  return json::serialize(o);
}

TEST(ReadyCounts, MatchTheRowsOnAGeneratedWorld) {
  SetVersionInfo(build::kVersion, build::kProtocol, build::kEdition);
  World w;
  auto& fx = w.fx;
  const Strs partners{"o1", "o2", "o3", "o4", "o5", "o6", "o7", "o8", "o9", "o10", "o11", "gone"};
  fx.user("me");
  for (const auto& u : partners) fx.user(u);
  fx.group("g-priv", 1);
  fx.group("g-pub", 0);

  // Channels: the text ones I see count, everything else must not.
  Strs counted;
  std::vector<int64_t> now{time::unix_seconds(time::now())};
  for (int i = 0; i < 24; ++i) {
    std::string id = fmt::format("t{:02}", i);
    fx.channel(id, i);
    w.fill(id, "channel", now);
    counted.push_back(id);
  }
  fx.channel("t-empty", 30);
  fx.read("t-empty", "me", 5);
  w.markers["t-empty"] = 5;
  counted.push_back("t-empty");
  fx.channel("p-mine", 31, 1);
  fx.member("p-mine", "me");
  w.fill("p-mine", "channel", now);
  counted.push_back("p-mine");
  fx.channel("gp-pub", 32, 0, "text", "g-pub");
  w.fill("gp-pub", "channel", now);
  counted.push_back("gp-pub");
  fx.channel("p-other", 33, 1);
  fx.channel("gp-hidden", 34, 0, "text", "g-priv");
  fx.channel("v0", 35, 0, "voice");
  fx.channel("f0", 36, 0, "forum");
  for (auto id : {"p-other", "gp-hidden", "v0", "f0"}) w.fill(id, "channel", now);

  // Conversations: distinct creation times, message times from a small set so that
  // last activities tie; one partner's account is removed afterwards.
  struct Conv {
    std::string id, other;
    int64_t created;
  };
  std::vector<Conv> convs;
  for (size_t i = 0; i < partners.size(); ++i) {
    Conv c{fmt::format("dm-{:02}", i), partners[(i * 5) % partners.size()], 1000 + 100 * int64_t(i)};
    db::DMConversation row;
    row.id = c.id;
    row.user1_id = std::min<std::string>("me", c.other);
    row.user2_id = std::max<std::string>("me", c.other);
    row.created_at = time::from_unix_seconds(c.created);
    Fixture::must(db::insert(fx.d(), row));
    w.fill(c.id, "dm", {5000, 6000, 7000}, {c.other});
    convs.push_back(c);
  }
  {
    db::DMConversation row;
    row.id = "dm-others";
    row.user1_id = "o1";
    row.user2_id = "o2";
    row.created_at = time::from_unix_seconds(9000);
    Fixture::must(db::insert(fx.d(), row));
    w.fill("dm-others", "dm", {9500}, {"o1", "o2"});
  }
  Fixture::must(fx.d().exec("DELETE FROM users WHERE id = 'gone'"));

  auto s = fx.session("me");
  ASSERT_TRUE(SendReady(*s));
  auto frames = taken(*s, "READY");
  ASSERT_EQ(frames.size(), 1u);
  const auto& d = frames[0].at("d").as_object();

  std::map<std::string, int64_t> unread, mentions, dm_unread;
  for (const auto& id : counted) {
    unread[id] = w.unread(id, false);
    mentions[id] = w.unread(id, true);
  }
  EXPECT_EQ(json::serialize(d.at("unread_counts")), counts_json(unread));
  EXPECT_EQ(json::serialize(d.at("mention_counts")), counts_json(mentions));

  // Conversations: newest creation first, then stably by last activity (the newest
  // message, deleted or not), without the one whose partner is gone.
  struct Expect {
    std::string id;
    int64_t activity;
    int64_t last_id;
  };
  std::vector<Expect> want;
  for (auto it = convs.rbegin(); it != convs.rend(); ++it) {
    if (it->other == "gone") continue;
    Expect e{it->id, it->created, 0};
    for (const auto& m : w.msgs)
      if (m.target == it->id && m.id > e.last_id) {
        e.last_id = m.id;
        e.activity = m.created;
      }
    want.push_back(e);
    dm_unread[it->id] = w.unread(it->id, false);
  }
  std::stable_sort(want.begin(), want.end(), [](const Expect& a, const Expect& b) { return a.activity > b.activity; });
  const auto& got = d.at("dm_conversations").as_array();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& c = got[i].as_object();
    EXPECT_EQ(c.at("id").as_string(), want[i].id) << i;
    if (want[i].last_id) {
      EXPECT_EQ(c.at("last_message").at("id").as_int64(), want[i].last_id) << want[i].id;
    } else {
      EXPECT_FALSE(c.contains("last_message")) << want[i].id;
    }
  }
  EXPECT_EQ(json::serialize(d.at("dm_unread_counts")), counts_json(dm_unread));

  // The world really has the cases named above.
  auto has = [&](auto pred) { return std::any_of(w.msgs.begin(), w.msgs.end(), pred); };
  EXPECT_TRUE(has([](const Msg& m) { return m.deleted; }));
  EXPECT_TRUE(has([](const Msg& m) { return m.author == "me"; }));
  EXPECT_TRUE(has([](const Msg& m) { return m.mentions == R"(["o1"])"; }));
  EXPECT_GT(std::count_if(w.markers.begin(), w.markers.end(), [](auto& kv) { return kv.second == int64_t(1) << 40; }),
            0);
  EXPECT_GT(d.at("unread_counts").as_object().size(), 5u);
  EXPECT_GT(d.at("mention_counts").as_object().size(), 2u);
  EXPECT_GT(d.at("dm_unread_counts").as_object().size(), 2u);
}

}  // namespace
}  // namespace qirova::ws
