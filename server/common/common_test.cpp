/*
 * Pins the behaviour of the shared helpers: encodings and text repair, time formats, digests and
 * random numbers, log records, pipe reads, JSON syntax and the thread classes. Many tests walk a
 * table of inputs and expected outputs; others compare against a published vector or a second
 * implementation. The process and thread tests use real pipes, a fork and running workers, and
 * order their steps with joins, condition variables or promises.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/canonical_json.h"
#include "common/json_syntax.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/fd_read.h"
#include "common/text_guard.h"
#include "common/log.h"
#include "common/log_capture.h"
#include "common/pool.h"
#include "common/threads.h"
#include "common/timeutil.h"

using namespace qirova;

// Raw lengths of zero to three bytes cover no padding, two signs and one. The bytes fb ff split
// into the six-bit values 62, 63 and 60, and the first two are where the alphabets differ: +/
// against -_.
TEST(Encoding, Base64RoundTripsAndRejectsForeignAlphabet) {
  struct Case { std::string raw, std, url; };
  for (const auto& c : std::vector<Case>{{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"},
                                         {"foo", "Zm9v", "Zm9v"}, {"\xfb\xff", "+/8=", "-_8"}}) {
    EXPECT_EQ(enc::base64(c.raw), c.std);
    EXPECT_EQ(enc::base64url(c.raw), c.url);
    EXPECT_EQ(enc::unbase64(c.std), c.raw);
    EXPECT_EQ(enc::unbase64url(c.url), c.raw);
  }
  // Padding is right for each decoder in these two, so the foreign characters alone must cause the
  // refusal.
  EXPECT_FALSE(enc::unbase64url("+/8"));
  EXPECT_FALSE(enc::unbase64("-_8="));
  // One character carries six bits, too few for a byte.
  EXPECT_FALSE(enc::unbase64url("a"));
}

TEST(Encoding, Utf8LengthCountsCodePoints) {
  EXPECT_EQ(str::utf8_length("abc"), 3u);
  // Five bytes, but three code points, as each accented letter takes two bytes.
  EXPECT_EQ(str::utf8_length("\xc3\xa9t\xc3\xa9"), 3u);
  EXPECT_EQ(str::utf8_length("\xf0\x9f\x98\x80"), 1u);
  EXPECT_TRUE(str::valid_utf8("\xe2\x82\xac"));
  EXPECT_FALSE(str::valid_utf8("\xc0\xaf"));  // overlong '/'
  EXPECT_FALSE(str::valid_utf8("\xed\xa0\x80"));  // surrogate
}

// Control bytes without a short escape, and 0x7f, become \x with two hex digits, while multi-byte
// UTF-8 passes through. The case with a zero byte gives its length, since a plain literal would
// end there.
TEST(Encoding, QuotedEscapesQuotesBackslashesAndControls) {
  struct Case { std::string raw, want; };
  for (const auto& c : std::vector<Case>{{"", "\"\""},
                                         {"alice", "\"alice\""},
                                         {"say \"hi\"", "\"say \\\"hi\\\"\""},
                                         {"a\\b", "\"a\\\\b\""},
                                         {"l1\nl2\r\tx", "\"l1\\nl2\\r\\tx\""},
                                         {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
                                         {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""}}) {
    EXPECT_EQ(str::quoted(c.raw), c.want) << c.raw;
  }
}

TEST(Time, FormatsAndParsesUtc) {
  auto t = time::from_unix_millis(1765701664123);
  EXPECT_EQ(time::format_rfc3339(t), "2025-12-14T08:41:04Z");
  EXPECT_EQ(time::format_rfc3339_ms(t), "2025-12-14T08:41:04.123Z");
  // The nanosecond form drops trailing zeros, so it shows .123 and not .123000000.
  EXPECT_EQ(time::format_rfc3339_nano(t), "2025-12-14T08:41:04.123Z");
  // 09:41 at one hour ahead of UTC is the same instant as 08:41Z, so the milliseconds must match
  // the start value.
  auto p = time::parse_rfc3339("2025-12-14T09:41:04.123+01:00");
  ASSERT_TRUE(p);
  EXPECT_EQ(time::unix_millis(*p), 1765701664123);
  EXPECT_FALSE(time::parse_rfc3339("2025-12-14 garbage"));
  EXPECT_FALSE(time::parse_rfc3339("2025-13-14T00:00:00Z"));
}

TEST(Time, FormatsLikeTheCLibraryAcrossCalendarEdges) {
  // The hand-written formatter against gmtime_r + printf over days that trip civil
  // date arithmetic: before 1970, leap days, year ends, the end of the clock (2262).
  auto reference = [](int64_t secs, int64_t ns) {
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ns));
    return std::string(buf);
  };
  // In order: the epoch, one second and one day before it, the start of 1900, the seconds on
  // either side of 29 February 2000, the last second of 29 February 2024, the two seconds around
  // the start of 2026, the start of 2100 and the last second of 2261.
  for (int64_t secs : {int64_t{0}, int64_t{-1}, int64_t{-86400}, int64_t{-2208988800}, int64_t{951782399},
                       int64_t{951868800}, int64_t{1709251199}, int64_t{1767225599}, int64_t{1767225600},
                       int64_t{4102444800}, int64_t{9214646399}}) {
    for (int64_t ns : {int64_t{0}, int64_t{5}, int64_t{123456789}, int64_t{999999999}}) {
      // Nanoseconds count forward from the second even before 1970: -1 s with 5 ns is
      // 23:59:59.000000005, as the reference prints it.
      auto t = time::TimePoint(std::chrono::nanoseconds(secs * 1000000000 + ns));
      const std::string want = reference(secs, ns);
      // The first 19 characters reach the seconds and 23 reach the milliseconds. Cutting the
      // reference there demands truncation: 999999999 ns must give .999, not the next second.
      EXPECT_EQ(time::format_rfc3339(t), want.substr(0, 19) + "Z") << secs;
      EXPECT_EQ(time::format_rfc3339_ms(t), want.substr(0, 23) + "Z") << secs;
      std::string nano = want.substr(0, 29);
      while (nano.back() == '0') nano.pop_back();
      // With 0 ns all nine digits are stripped and a bare point is left, which must go too.
      if (nano.back() == '.') nano.pop_back();
      EXPECT_EQ(time::format_rfc3339_nano(t), nano + "Z") << secs << " " << ns;
    }
  }
}

TEST(Time, ParsesSqlTimeForms) {
  const int64_t ms = 1765701664123;  // 2025-12-14 08:41:04.123 UTC
  struct Case { const char* text; std::optional<int64_t> want_ms; };
  // A text without an offset is read as UTC. 08:41 lacks the 4.123 seconds of the full time, hence
  // ms - 4123, and a bare date means midnight. A point with no digits after it, trailing text, a
  // lower-case t and day 32 are refused.
  for (const auto& c : std::vector<Case>{{"2025-12-14 08:41:04.123+00:00", ms},
                                         {"2025-12-14 09:41:04.123456789999+01:00", ms},
                                         {"2025-12-14T08:41:04.123Z", ms},
                                         {"2025-12-14 08:41:04.123", ms},
                                         {"2025-12-14 08:41", ms - 4123},
                                         {"2025-12-14", ms - (8 * 3600 + 41 * 60 + 4) * 1000 - 123},
                                         {"2025-12-14 08:41:04.", std::nullopt},
                                         {"2025-12-14 08:41:04+01:00x", std::nullopt},
                                         {"2025-12-14t08:41:04", std::nullopt},
                                         {"2025-12-32", std::nullopt},
                                         {"", std::nullopt}}) {
    auto p = time::parse_sql_time(c.text);
    // Stops the test on a mismatch, so that both optionals hold a value when the next line reads
    // them.
    ASSERT_EQ(p.has_value(), c.want_ms.has_value()) << c.text;
    if (p) { EXPECT_EQ(time::unix_millis(*p), *c.want_ms) << c.text; }
  }
}

TEST(Crypto, UuidShapeAndHmac) {
  auto u = crypto::uuid_v4();
  ASSERT_EQ(u.size(), 36u);
  // Index 14 starts the third group, after 8 + 1 + 4 + 1 characters, and holds the version digit.
  EXPECT_EQ(u[14], '4');
  EXPECT_EQ(u, str::lower(u));
  // RFC 4231 test case 2.
  EXPECT_EQ(enc::hex(crypto::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(crypto::equal_ct("abc", "abc"));
  EXPECT_FALSE(crypto::equal_ct("abc", "abd"));
}

// The buffered generator: threads draw their own values, and a forked child does not repeat the
// bytes its parent has buffered but not used yet.
TEST(Crypto, BufferedRandomIsPerThreadAndNotReplayedAfterFork) {
  auto draw = [](int n) {
    std::vector<uint32_t> v;
    for (int i = 0; i < n; ++i) v.push_back(crypto::random_u32());
    return v;
  };
  std::vector<uint32_t> other;
  // Joined at once, so `other` is complete before this thread reads it.
  std::thread([&] { other = draw(64); }).join();
  // 64 draws of four bytes take 256 of the 1024 bytes that one refill makes.
  auto mine = draw(64);  // the buffer now holds unused bytes
  EXPECT_NE(mine, other);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child hands its values over through the pipe and leaves with _exit, so it neither runs the
  // remaining tests nor flushes output buffers copied from the parent.
  if (pid == 0) {
    auto v = draw(8);
    ssize_t n = ::write(fds[1], v.data(), v.size() * sizeof v[0]);
    ::_exit(n == ssize_t(v.size() * sizeof v[0]) ? 0 : 1);
  }
  ::close(fds[1]);
  // With the parent's write end closed above, a child that dies early makes read return 0 and ends
  // the loop instead of blocking it. The loop itself is needed because a read may return fewer
  // bytes than asked.
  std::vector<uint32_t> child(8);
  size_t got = 0;
  while (got < child.size() * sizeof child[0]) {
    ssize_t n = ::read(fds[0], reinterpret_cast<char*>(child.data()) + got, child.size() * sizeof child[0] - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Without all 32 bytes the child's vector would keep zeros, and the inequality below would prove
  // nothing.
  ASSERT_EQ(got, child.size() * sizeof child[0]);
  // These are the bytes the child would have produced had it gone on with its copy of the buffer.
  EXPECT_NE(child, draw(8));  // what the parent draws next from its buffer
}

TEST(Crypto, KeyedHmacMatchesTheOneShotForEveryKeyLength) {
  // Keys shorter than, equal to and longer than the 64-byte block; the known vector first.
  EXPECT_EQ(enc::hex(crypto::HmacSha256Key("Jefe").mac("what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // 65 and 131 take the path where the key is hashed first; 64 is the longest key used as it
  // stands.
  for (size_t len : {0, 1, 32, 63, 64, 65, 131}) {
    std::string key(len, 'k'), msg = "message " + std::to_string(len);
    crypto::HmacSha256Key keyed(key);
    EXPECT_EQ(keyed.mac(msg), crypto::hmac_sha256(key, msg)) << len;
    // A second message on the same object shows that mac() leaves the stored key state unchanged.
    EXPECT_EQ(keyed.mac(""), crypto::hmac_sha256(key, "")) << len;
  }
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Log, JsonAndTextRecords) {
  // The last argument picks the form: false gives JSON, true gives key=value text.
  auto j = log::format_record(log::Level::Warn, "[security] x", {{"count", 3}, {"who", "a b"}}, false);
  EXPECT_NE(j.find("\"level\":\"WARN\""), std::string::npos);
  EXPECT_NE(j.find("\"msg\":\"[security] x\""), std::string::npos);
  EXPECT_NE(j.find("\"count\":3"), std::string::npos);
  auto t = log::format_record(log::Level::Info, "hello", {{"who", "a b"}}, true);
  // The value with a space is quoted, the single word is not.
  EXPECT_NE(t.find("level=INFO msg=hello who=\"a b\""), std::string::npos);
}


// More than one read's worth, then the cap; a closed write end is the end.
TEST(FdRead, ReadsToTheEndWithinTheCap) {
  // More than the 64 KiB a Linux pipe holds by default, so the writer needs a thread of its own;
  // writing it all before reading would block.
  const std::string text(100000, 'q');
  // A cap equal to the length still succeeds; one byte less must give no value rather than a
  // shortened text.
  for (auto [cap, whole] : {std::pair{text.size(), true}, std::pair{text.size() - 1, false}}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread w([&] {
      for (size_t off = 0; off < text.size();) {
        ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
        if (n <= 0) break;
        off += size_t(n);
      }
      ::close(fds[1]);
    });
    auto got = read_to_end(fds[0], cap);
    ::close(fds[0]);
    w.join();
    EXPECT_EQ(got.has_value(), whole) << cap;
    if (got) { EXPECT_EQ(*got, text); }
  }
  // A bad descriptor is a failure, not an empty text.
  EXPECT_FALSE(read_to_end(-1, 10));
}

TEST(TextGuard, MendUtf8ReplacesOnlyBadBytes) {
  // Each bad byte gets its own U+FFFD (ef bf bd), not each bad sequence: the three bytes of an
  // encoded surrogate become three marks. The literals split before "b" keep that letter from
  // being read as part of the hex escape.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii text, long enough for the fast path", "plain ascii text, long enough for the fast path"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"0123456789\xc3", "0123456789\xef\xbf\xbd"},             // cut short at the end
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},   // a surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
      {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
  };
  for (auto& c : cases) {
    std::string s = c.in;
    str::mend_utf8(s);
    EXPECT_EQ(s, c.out) << c.in;
    EXPECT_TRUE(str::valid_utf8(s));
  }
}

TEST(TextGuard, ControlsAndOneLine) {
  // Neither 0x7f nor the bytes of a multi-byte character count as controls here, while the tab,
  // line breaks, zero byte and escape below do.
  EXPECT_FALSE(str::has_control("tab-free caf\xc3\xa9 \x7f"));
  for (const std::string& s : std::vector<std::string>{"a\nb", "a\rb", "\tx", std::string("a\0b", 3), "\x1b[31m"}) EXPECT_TRUE(str::has_control(s)) << s;
  EXPECT_EQ(str::one_line("key"), "key");
  EXPECT_EQ(str::one_line("a\r\nb\tc"), "a\\r\\nb\\tc");
  // Controls with no short escape take the \x form; the explicit length keeps the zero byte in the
  // input.
  EXPECT_EQ(str::one_line(std::string("x\0\x1fy", 4)), "x\\x00\\x1fy");
}

TEST(CanonicalJson, WellFormedAgreesWithTheParserAtAnyDepthAndOnAnyBytes) {
  // Within the parser's reach, both say the same.
  const std::string texts[] = {
      "1", "-0", "-0.5e+7", "01", "1.", ".5", "1e", "-", "+1", "true", "tru", "nul", "null ", " \t\r\n[] ",
      "[1,]", "[,1]", "[1 2]", "{}", "{\"a\":1,}", "{\"a\"1}", "{\"a\":}", "{1:2}", "{\"a\":[{\"b\":null}]}",
      "\"\\u00e9\\n\\\"\\/\"", "\"\\x\"", "\"\\u12g4\"", "\"a\tb\"", "\"open", "[1]]", "[[1]", "{\"a\":1}x", "",
      "[1]\n[2]", "{\"a\":{\"b\":[true,false,null,\"c\"]}}", "\"\\ud83d\\ude00\"",
  };
  for (const auto& t : texts) {
    boost::json::error_code ec;
    // This overload reports through ec instead of throwing, so refused texts can be compared like
    // accepted ones.
    boost::json::parse(t, ec);
    EXPECT_EQ(cjson::well_formed(t), !ec) << t;
  }
  // Beyond it: the grammar alone decides.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Boost.JSON refuses nesting beyond 32 levels by default, so it cannot serve as the reference
  // here.
  EXPECT_TRUE(cjson::well_formed(deep));
  // One closing bracket too many, then one opening bracket too few.
  EXPECT_FALSE(cjson::well_formed(deep + "]"));
  EXPECT_FALSE(cjson::well_formed(deep.substr(1)));
  // Bytes that are not UTF-8 pass inside a string but are no token outside one.
  EXPECT_TRUE(cjson::well_formed("{\"a\":\"raw \xff\xfe bytes\"}"));
  EXPECT_FALSE(cjson::well_formed("{\"a\":\xff}"));
}

TEST(CanonicalJson, LoneSurrogatesAreMendedInPlace) {
  // A high half alone; a stray low and a stray high around a good pair, which stays; an escaped
  // backslash before ud800, which is plain text and no escape; and a lone half after an escaped
  // quote. Each replacement is six characters, like the escape it replaces, so the text keeps its
  // length.
  const std::pair<std::string, std::string> cases[] = {
      {R"("cut \ud83d")", R"("cut \ufffd")"},
      {R"("\udc00\ud83d\ude00\uDBFF")", R"("\ufffd\ud83d\ude00\ufffd")"},
      {R"("\\ud800")", R"("\\ud800")"},
      {R"(["\"\ud800", "x"])", R"(["\"\ufffd", "x"])"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cjson::mend_lone_surrogates(in), out) << in;
}

// Workers start as work needs them, up to the pool's size; a task beyond waits in the queue.
TEST(WorkerPoolTest, StartsWorkersAsWorkArrivesUpToItsSize) {
  WorkerPool pool(4, 64);
  EXPECT_EQ(pool.threads(), 0u);
  std::mutex mu;
  std::condition_variable cv;
  // These counters and `release` are guarded by mu.
  int running = 0, done = 0;
  bool release = false;
  // Each task keeps its worker until `release` is set, so four tasks running at once prove four
  // workers. The wait gives mu up, which lets the other tasks count themselves in.
  auto task = [&] {
    std::unique_lock lk(mu);
    ++running;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    ++done;
    cv.notify_all();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(pool.try_post(task));
  EXPECT_EQ(pool.threads(), 1u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.try_post(task));
  {
    std::unique_lock lk(mu);
    // Must come before the fifth post: once all four run, the queue is empty and every worker is
    // held, so the queued count below is exactly 1.
    ASSERT_TRUE(cv.wait_until(lk, deadline, [&] { return running == 4; })) << "four tasks at once on four workers";
  }
  ASSERT_TRUE(pool.try_post(task));
  EXPECT_EQ(pool.threads(), 4u) << "no worker beyond the pool's size";
  EXPECT_EQ(pool.queued(), 1u);
  {
    std::unique_lock lk(mu);
    // Set under mu, so a task cannot check the flag and then miss the wake-up.
    release = true;
    cv.notify_all();
    // The four held tasks finish, and the fifth finds `release` already true when a worker takes
    // it from the queue.
    ASSERT_TRUE(cv.wait_until(lk, deadline, [&] { return done == 5; }));
  }
  EXPECT_EQ(pool.threads(), 4u) << "workers stay once started";
}

TEST(WorkerPoolTest, QueuedTasksRunBeforeStopReturns) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(2, 1000);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(pool.try_post([&] { ++ran; }));
    // With two workers and 200 quick posts, some tasks may still be queued here; stop() must let
    // them run, so the count is final when it returns.
    pool.stop();
    EXPECT_EQ(ran.load(), 200);
    EXPECT_FALSE(pool.try_post([&] { ++ran; }));
  }
  // Still 200 after the pool is destroyed: the refused task was not run late.
  EXPECT_EQ(ran.load(), 200);
}

// Every member runs once, whatever moment join() comes; a group whose own thread stops it
// lets that thread go instead of waiting for itself.
TEST(ThreadGroupTest, EveryMemberRunsOnceAndJoinWaitsForAll) {
  for (size_t n : {size_t(1), size_t(2), size_t(9)}) {
    // One counter per member tells a member that was skipped from one that ran twice, which a
    // single total could hide.
    std::vector<std::atomic<int>> runs(n);
    ThreadGroup g;
    EXPECT_TRUE(g.empty());
    g.start(n, [&](size_t i) { runs[i].fetch_add(1); });
    g.join();
    EXPECT_TRUE(g.empty());
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "member " << i << " of " << n;
  }
}

TEST(ThreadGroupTest, AMemberMayStopItsOwnGroup) {
  std::atomic<int> done{0};
  std::promise<void> stopped;
  auto g = std::make_unique<ThreadGroup>();
  g->start(3, [&](size_t i) {
    if (i == 0) {
      g->join();  // waits for members 1 and 2, lets itself go
      // Reached only if join() returns on the member's own thread; a group that waited for itself
      // would leave the promise unset.
      stopped.set_value();
    }
    done.fetch_add(1);
  });
  // The time limit turns such a deadlock into a failed test.
  ASSERT_EQ(stopped.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The group is already empty though member 0 may still be running.
  EXPECT_TRUE(g->empty());
  // Member 0 can no longer be joined, so its last increment is polled for, up to 3000 times 10 ms.
  // Returning sooner could destroy `done` while that thread still uses it.
  for (int i = 0; i < 3000 && done.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done.load(), 3);
}

