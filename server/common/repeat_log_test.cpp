// The throttled record: what a run of occurrences at given times writes, and when, on a
// clock and timer of the test's own.
#include "common/repeat_log.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"

using namespace qirova;
using namespace std::chrono_literals;
using log::RepeatLog;

namespace {

// A clock the test moves, and timers it fires when their time has come.
struct Fake {
  RepeatLog::TimePoint t{std::chrono::hours(1)};
  std::multimap<RepeatLog::TimePoint, std::function<void()>> timers;
  std::vector<RepeatLog::Summary> written;
  std::vector<boost::json::object> details;

  RepeatLog::Options options(std::chrono::milliseconds every = 10s, size_t named = 3) {
    return {.every = every,
            .named = named,
            .clock = [this] { return t; },
            .after = [this](std::chrono::milliseconds d, std::function<void()> fn) { timers.emplace(t + d, std::move(fn)); }};
  }
  RepeatLog::Write write() {
    return [this](const RepeatLog::Summary& s) {
      written.push_back(s);
      details.push_back(s.detail ? *s.detail : boost::json::object{});
      written.back().detail = nullptr;
    };
  }
  // Moves the clock, firing the timers due on the way.
  void advance(std::chrono::milliseconds d) {
    const auto end = t + d;
    while (!timers.empty() && timers.begin()->first <= end) {
      auto it = timers.begin();
      t = it->first;
      auto fn = std::move(it->second);
      timers.erase(it);
      fn();
    }
    t = end;
  }
};

struct Step {
  std::chrono::milliseconds wait;  // before the occurrence
  std::string key;
};

struct Want {
  bool first;
  uint64_t count;
  std::string top;  // the busiest key, "" for none
};

struct Case {
  const char* what;
  std::vector<Step> steps;
  std::chrono::milliseconds tail;  // after the last step
  std::vector<Want> records;
};

TEST(RepeatLog, RecordsForRunsOfOccurrences) {
  const std::vector<Case> cases = {
      {"one alone is written at once, nothing after", {{0ms, "a"}}, 60s, {{true, 1, "a"}}},
      {"a burst: the first at once, the rest in one record when the interval ends",
       {{0ms, "a"}, {1ms, "a"}, {1ms, "b"}, {1ms, "a"}},
       60s,
       {{true, 1, "a"}, {false, 3, "a"}}},
      {"nothing held when the interval ends: no second record", {{0ms, "a"}}, 10s, {{true, 1, "a"}}},
      {"quiet for an interval: the next is a first again",
       {{0ms, "a"}, {10s, "b"}, {25s, "c"}},
       60s,
       {{true, 1, "a"}, {true, 1, "b"}, {true, 1, "c"}}},
      {"a steady stream: one record per interval",
       {{0ms, "a"}, {3s, "a"}, {3s, "a"}, {3s, "a"}, {3s, "a"}, {3s, "a"}, {3s, "a"}},
       60s,
       // t=0 first; held at 3,6,9 -> written at 10; held 12,15,18 -> written at 20.
       {{true, 1, "a"}, {false, 3, "a"}, {false, 3, "a"}}},
      {"a held occurrence waits for the interval's end",
       {{0ms, "a"}, {1s, "b"}},
       0ms,
       {{true, 1, "a"}}},
      {"keys without names count but name nobody", {{0ms, ""}, {1ms, ""}}, 60s, {{true, 1, ""}, {false, 1, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fake f;
    RepeatLog r(f.write(), f.options());
    for (const auto& s : c.steps) {
      f.advance(s.wait);
      r.add(s.key);
    }
    f.advance(c.tail);
    ASSERT_EQ(f.written.size(), c.records.size());
    for (size_t i = 0; i < c.records.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(f.written[i].first, c.records[i].first);
      EXPECT_EQ(f.written[i].count, c.records[i].count);
      EXPECT_EQ(f.written[i].top.empty() ? "" : f.written[i].top.front().first, c.records[i].top);
    }
    if (c.tail >= 10s) {
      EXPECT_EQ(r.held(), 0u) << "a held count outlives the interval";
    }
  }
}

// The timer fires late (a busy thread): the occurrence that finds the interval passed writes
// the held counts itself, and the late timer then finds nothing to write.
TEST(RepeatLog, ALateTimerWritesNothingTwice) {
  Fake f;
  RepeatLog r(f.write(), f.options());
  r.add("a");
  f.t += 1s;
  r.add("b");
  auto timers = std::move(f.timers);
  f.t += 20s;
  r.add("c");  // the interval passed: b and c are written now
  ASSERT_EQ(f.written.size(), 2u);
  EXPECT_EQ(f.written[1].count, 2u);
  EXPECT_EQ(f.written[1].keys, 2u);
  for (auto& [at, fn] : timers) fn();
  EXPECT_EQ(f.written.size(), 2u);
  EXPECT_EQ(r.held(), 0u);
}

// A flood from many keys: the record names the busiest (even one that came late) with its exact count, counts
// every occurrence and its distinct keys and sources, and the kinds by name.
TEST(RepeatLog, ASummaryNamesTheBusiestKeysAndCountsTheRest) {
  Fake f;
  RepeatLog r(f.write(), f.options(10s, 2));
  r.add({.key = "first", .source = "s0", .kind = "X"});
  for (int i = 0; i < 500; ++i) {
    const std::string k = "k" + std::to_string(i), src = "s" + std::to_string(i % 7);
    r.add({.key = k, .source = src, .kind = i % 2 ? "X" : "Y"});
  }
  for (int i = 0; i < 40; ++i) r.add({.key = "late", .source = "s1", .kind = "X"});
  for (int i = 0; i < 30; ++i) r.add({.key = "later", .source = "s1", .kind = "X"});
  for (int i = 0; i < 20; ++i) r.add({.kind = "kind" + std::to_string(i)});
  f.advance(10s);
  ASSERT_EQ(f.written.size(), 2u);
  const auto& s = f.written[1];
  EXPECT_FALSE(s.first);
  EXPECT_EQ(s.count, 590u);
  EXPECT_EQ(s.keys, 502u);
  EXPECT_EQ(s.sources, 7u);
  ASSERT_EQ(s.top.size(), 2u);
  EXPECT_EQ(s.top[0].first, "late");
  EXPECT_EQ(s.top[1].first, "later");
  EXPECT_EQ(s.top[0].second, 40u);
  EXPECT_EQ(s.top[1].second, 30u);
  uint64_t by_kind = 0;
  for (const auto& [k, n] : s.kinds) by_kind += n;
  EXPECT_EQ(by_kind, 590u);
  EXPECT_LE(s.kinds.size(), RepeatLog::kMaxKinds + 1);
}

// The first carries its own fields; the common shape names counts, keys and the interval.
TEST(RepeatLog, TheCommonShape) {
  auto logs = log::LogCapture::install();
  Fake f;
  {
    RepeatLog r(RepeatLog::Shape{.msg = "client left",
                                 .later_msg = "clients left",
                                 .count = "left",
                                 .key = "address",
                                 .keys = "addresses",
                                 .sources = "sessions",
                                 .kinds = "how"},
                f.options(), [](boost::json::object& o) { o["limit"] = 5; });
    auto detail = [] { return boost::json::object{{"path", "/api/login"}}; };
    r.add({.key = "127.0.0.2", .source = "c1", .kind = "body", .detail = detail});
    r.add({.key = "127.0.0.3", .source = "c2", .kind = "body", .detail = detail});
    r.add({.key = "127.0.0.3", .source = "c3", .kind = "head"});
    f.advance(10s);
  }
  const auto lines = logs->lines();
  log::set_writer(log::stderr_writer());
  ASSERT_EQ(lines.size(), 2u);
  auto first = boost::json::parse(lines[0]).as_object();
  EXPECT_EQ(first.at("msg").as_string(), "client left");
  EXPECT_EQ(first.at("level").as_string(), "WARN");
  EXPECT_EQ(first.at("path").as_string(), "/api/login");
  EXPECT_EQ(first.at("address").as_string(), "127.0.0.2");
  EXPECT_EQ(first.at("left").to_number<int64_t>(), 1);
  EXPECT_EQ(first.at("limit").to_number<int64_t>(), 5);
  EXPECT_EQ(first.at("window").as_string(), "10s");
  auto later = boost::json::parse(lines[1]).as_object();
  EXPECT_EQ(later.at("msg").as_string(), "clients left");
  EXPECT_FALSE(later.contains("path")) << "only the first carries its own fields";
  EXPECT_EQ(later.at("address").as_string(), "127.0.0.3");
  EXPECT_EQ(boost::json::serialize(later.at("addresses")), R"({"127.0.0.3":2})");
  EXPECT_EQ(later.at("left").to_number<int64_t>(), 2);
  EXPECT_EQ(later.at("sessions").to_number<int64_t>(), 2);
  EXPECT_EQ(boost::json::serialize(later.at("how")), R"({"body":1,"head":1})");
}

// Held counts die with their owner: a timer that fires after it writes nothing (the writer
// may name what is gone).
TEST(RepeatLog, NothingIsWrittenAfterTheOwnerIsGone) {
  Fake f;
  int written = 0;
  {
    RepeatLog r([&](const RepeatLog::Summary&) { ++written; }, f.options());
    r.add("a");
    r.add("a");
  }
  EXPECT_EQ(written, 1);
  f.advance(60s);
  EXPECT_EQ(written, 1);
}

// A stop inside a spell: every log alive writes what it holds at once, with all its counts
// and the addresses beside the accounts; one already gone writes nothing.
TEST(RepeatLog, TheStopWritesEveryHeldCount) {
  Fake f;
  RepeatLog a(f.write(), f.options());
  int gone_written = 0;
  auto gone = std::make_unique<RepeatLog>([&](const RepeatLog::Summary&) { ++gone_written; }, f.options());
  a.add({.key = "u0", .address = "127.0.0.1"});
  gone->add("x");
  gone->add("x");
  for (int i = 1; i < 50; ++i) {
    const std::string addr = "127.0.0." + std::to_string(i + 1);
    a.add({.key = i % 2 ? "u1" : "u2", .address = addr});
  }
  gone.reset();
  f.t += 2s;  // inside the interval: no timer has written anything yet
  RepeatLog::write_all_held();
  ASSERT_EQ(f.written.size(), 2u);
  EXPECT_EQ(f.written[0].count + f.written[1].count, 50u);
  EXPECT_EQ(f.written[1].addresses, 49u);
  EXPECT_EQ(f.written[1].keys, 2u);
  EXPECT_EQ(f.written[1].top.front().first, "u1");
  EXPECT_EQ(f.written[1].top.front().second, 25u);
  EXPECT_EQ(f.written[1].top_addresses.size(), 3u) << "named as many as the option asks";
  EXPECT_EQ(a.held(), 0u);
  EXPECT_EQ(gone_written, 1);
  // Nothing held: a second stop and the timer write nothing more.
  RepeatLog::write_all_held();
  f.advance(60s);
  EXPECT_EQ(f.written.size(), 2u);
}

// A record names the accounts and the addresses it counted, each with its count.
TEST(RepeatLog, AccountsAndAddressesAreCountedApart) {
  auto logs = log::LogCapture::install();
  Fake f;
  {
    RepeatLog r(RepeatLog::Shape{.msg = "one", .later_msg = "more", .key = "user", .keys = "accounts",
                                 .address = "ip", .addresses = "addresses", .key_count = "n_accounts",
                                 .address_count = "n_addresses"},
                f.options());
    r.add({.key = "u1", .address = "127.0.0.9"});
    for (int i = 0; i < 3; ++i) r.add({.key = "u1", .address = "127.0.0.9"});
    r.add({.key = "u2", .address = "127.0.0.9"});
    r.add({.key = "u2", .address = "127.0.0.8"});
    f.advance(10s);
  }
  const auto lines = logs->lines();
  log::set_writer(log::stderr_writer());
  ASSERT_EQ(lines.size(), 2u);
  auto first = boost::json::parse(lines[0]).as_object();
  EXPECT_EQ(first.at("ip").as_string(), "127.0.0.9");
  EXPECT_EQ(boost::json::serialize(first.at("addresses")), R"({"127.0.0.9":1})");
  auto later = boost::json::parse(lines[1]).as_object();
  EXPECT_EQ(later.at("ip").as_string(), "127.0.0.9");
  EXPECT_EQ(boost::json::serialize(later.at("accounts")), R"({"u1":3,"u2":2})");
  EXPECT_EQ(boost::json::serialize(later.at("addresses")), R"({"127.0.0.9":4,"127.0.0.8":1})");
  EXPECT_EQ(later.at("n_accounts").to_number<int64_t>(), 2);
  EXPECT_EQ(later.at("n_addresses").to_number<int64_t>(), 2);
}

// Many threads at once: every occurrence is counted once, in the first or a later record.
TEST(RepeatLog, ConcurrentOccurrencesAreEachCountedOnce) {
  std::mutex mu;
  uint64_t total = 0;
  size_t records = 0;
  RepeatLog::TimePoint t0 = std::chrono::steady_clock::now();
  std::atomic<int64_t> ms{0};
  std::vector<std::function<void()>> timers;
  RepeatLog r(
      [&](const RepeatLog::Summary& s) {
        std::lock_guard lk(mu);
        total += s.count;
        ++records;
      },
      {.every = 10s,
       .clock = [&] { return t0 + std::chrono::milliseconds(ms.load()); },
       .after = [&](std::chrono::milliseconds, std::function<void()> fn) {
         std::lock_guard lk(mu);
         timers.push_back(std::move(fn));
       }});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 5000; ++n) {
        r.add("t" + std::to_string(i));
        if (n % 1000 == 0) ms += 3000;
      }
    });
  for (auto& t : threads) t.join();
  ms += 20000;
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lk(mu);
    due.swap(timers);
  }
  for (auto& fn : due) fn();
  r.flush();
  std::lock_guard lk(mu);
  EXPECT_EQ(total, 20000u);
  EXPECT_LE(records, 20u);
}

}  // namespace
