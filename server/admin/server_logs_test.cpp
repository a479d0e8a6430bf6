#include "admin/server_logs.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "config/filelog.h"
#include "http/middleware.h"

namespace qirova::admin {
namespace {
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

struct TempDir {
  fs::path p;
  TempDir() {
    char tmpl[] = "/tmp/server_logs_test_XXXXXX";
    p = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(p); }
};

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string access(int status, std::string_view url = "/api/ping", std::string_view ip = "127.0.0.1",
                   int64_t latency = 850000) {
  // 2026-01-02 15:04:05 UTC
  return http::format_access_line(1767366245LL * 1000000000, status, latency, ip, "GET", url);
}

TEST(ParseLogLine, LineKinds) {
  struct Case {
    std::string line;
    std::string type;
    std::string timestamp;
    std::string message;
  };
  const std::string ok = access(200);
  Case cases[] = {
      {ok.substr(0, ok.size() - 1), "access", "", ""},
      {"2026/01/02 15:04:05 [log] file logger active", "log", "2026-01-02T15:04:05", "[log] file logger active"},
      {"2026/01/02 15:04:05   x", "log", "2026-01-02T15:04:05", "x"},
      {"time=2026-01-02T15:04:05Z level=INFO msg=hello", "raw", "", "time=2026-01-02T15:04:05Z level=INFO msg=hello"},
      {"goroutine 1 [running]:", "raw", "", "goroutine 1 [running]:"},
      // Latencies in nanoseconds or minutes and seconds, and addresses that start with ':', stay raw.
      {"[ACCESS] 2026/01/02 - 15:04:05 | 200 |       850ns |       127.0.0.1 | GET     \"/a\"", "raw", "", ""},
      {"[ACCESS] 2026/01/02 - 15:04:05 | 200 |       1m30s |       127.0.0.1 | GET     \"/a\"", "raw", "", ""},
      {"[ACCESS] 2026/01/02 - 15:04:05 | 200 |       8.5ms |             ::1 | GET     \"/a\"", "raw", "", ""},
      {"[ACCESS] 2026/01/02 - 15:04:05 | 200 |       8.5ms |       127.0.0.1 | GET     \"/a", "raw", "", ""},
  };
  for (const auto& c : cases) {
    auto e = ParseLogLine(c.line);
    ASSERT_TRUE(e) << c.line;
    EXPECT_EQ(e->type, c.type) << c.line;
    EXPECT_EQ(e->raw, c.line);
    if (c.type == "raw") { EXPECT_EQ(e->message, c.line); }
    if (c.type == "log") {
      EXPECT_EQ(e->timestamp, c.timestamp);
      EXPECT_EQ(e->message, c.message);
    }
  }
  for (std::string blank : {"", "   ", "\t \r"}) EXPECT_FALSE(ParseLogLine(blank)) << '"' << blank << '"';
}

TEST(ParseLogLine, AccessMembers) {
  setenv("TZ", "UTC", 1);
  tzset();
  std::string line = access(404, "/api/x?a=1", "10.0.0.7", 12500000);
  line.pop_back();
  line += " HTTP/2.0";  // the entry's fields point into the line: it must outlive them
  auto e = ParseLogLine(line);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "access");
  EXPECT_EQ(e->timestamp, "2026-01-02T15:04:05");
  EXPECT_EQ(e->status, 404);
  EXPECT_EQ(e->latency, "12.5ms");
  EXPECT_EQ(e->ip, "10.0.0.7");
  EXPECT_EQ(e->method, "GET");
  EXPECT_EQ(e->path, "/api/x?a=1");
  auto o = LogEntryJSON(*e);
  EXPECT_EQ(o.size(), 8u);  // no message, no inferred
  EXPECT_EQ(o.at("status"), 404);

  auto raw = LogEntryJSON(*ParseLogLine("plain text"));
  EXPECT_EQ(raw, (json::object{{"type", "raw"}, {"timestamp", ""}, {"message", "plain text"}, {"raw", "plain text"}}));
}

TEST(RedactLogText, Secrets) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2lnbmF0dXJlLXZhbHVl";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"GET /ws?token=abc123&p=B3", "GET /ws?token=[REDACTED]&p=B3"},
      {"\"/api/x?access_token=s3cr3t\"", "\"/api/x?access_token=[REDACTED]\""},
      {"/x?To%6Ben=zz&y=1", "/x?To%6Ben=[REDACTED]&y=1"},
      {"/x?resetToken=aa#frag", "/x?resetToken=[REDACTED]#frag"},
      {"GET /p/_t/ticket-9/index.html", "GET /p/_t/[REDACTED]/index.html"},
      {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer [REDACTED]"},
      {"auth=\"bearer  xyz\"", "auth=\"bearer  [REDACTED]\""},
      {"jwt " + jwt + " end", "jwt [REDACTED] end"},
      {"value=sealed:v1:QUJDRA==:eHl6 next", "value=[REDACTED] next"},
      {"version 1.2.3 and eyJ.not", "version 1.2.3 and eyJ.not"},
      {"tokens counted: 5, tokenizer=ok", "tokens counted: 5, tokenizer=[REDACTED]"},
      {"nothing to hide here", "nothing to hide here"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactLogText(c.in), c.out) << c.in;
}

TEST(ParseDuration, GoForms) {
  struct Case {
    std::string in;
    std::optional<int64_t> seconds;
  } cases[] = {{"15m", 900},  {"2h", 7200},     {"1h30m", 5400}, {"1.5h", 5400}, {"-5m", -300},
               {"0", 0},      {"90s", 90},      {"abc", {}},     {"", {}},       {"5", {}},
               {"5x", {}},    {"m", {}},        {"1h 30m", {}},  {"3000ms", 3},  {"9999999999h", {}}};
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_EQ(d.has_value(), c.seconds.has_value()) << c.in;
    if (d) { EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*d).count(), *c.seconds) << c.in; }
  }
  EXPECT_EQ(ParseDuration("1500us")->count(), 1500000);
  EXPECT_EQ(ParseDuration("2µs")->count(), 2000);
}

TEST(AnswerSize, Limits) {
  std::pair<std::string, int> cases[] = {{"", 200},    {"abc", 200},  {"0", 200},    {"-5", 200},
                                         {"5", 5},     {"2000", 2000}, {"5000", 2000}, {"99999999999999999999", 200},
                                         {"12a", 200}, {"+7", 7}};
  for (auto& [in, want] : cases) EXPECT_EQ(AnswerSize(in), want) << in;
}

TEST(TailFile, WindowsAndCutLines) {
  TempDir d;
  auto p = (d.p / "f.log").string();
  EXPECT_FALSE(TailFile(p, 10));  // no file
  write_file(p, "");
  EXPECT_TRUE(TailFile(p, 10)->lines.empty());
  write_file(p, "a\nb\nc");  // last line without a newline
  auto t = TailFile(p, 2);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->lines, (std::vector<std::string_view>{"b", "c"}));
  EXPECT_EQ(TailFile(p, 10)->lines.size(), 3u);
  EXPECT_TRUE(TailFile(p, 0)->lines.empty());

  // 200 KiB of 100-byte lines with a distinct first line: a window that does not reach
  // the start drops its (possibly cut) first line.
  std::string big = "FIRST" + std::string(94, 'f') + "\n";
  for (int i = 0; i < 2047; ++i) big += fmt::format("{:0>99}\n", i);
  write_file(p, big);
  t = TailFile(p, 700);  // 64 KiB holds ~655 lines, so the window doubles once
  ASSERT_TRUE(t);
  ASSERT_EQ(t->lines.size(), 700u);
  EXPECT_EQ(t->lines.back(), fmt::format("{:0>99}", 2046));
  for (auto l : t->lines) EXPECT_EQ(l.size(), 99u);
  EXPECT_EQ(TailFile(p, 5000)->lines.size(), 2048u);  // the whole file fits: every line
}

TEST(TailFile, StopsAtSixteenMiB) {
  TempDir d;
  auto p = (d.p / "f.log").string();
  {
    std::ofstream f(p, std::ios::binary);
    std::string line(1023, 'x');
    line += '\n';
    for (int i = 0; i < 20 * 1024; ++i) f << line;  // 20 MiB
  }
  auto t = TailFile(p, 20000);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->buffer.size(), 16u * 1024 * 1024);
  EXPECT_EQ(t->lines.size(), 16u * 1024 - 1);
}

class ListLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    config::set_http_request_log(true);
    config::set_voice_debug_log(true);
    path = (dir.p / "qiro.log").string();
  }
  json::object list(LogQuery q, std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
    return ListServerLogs(path, q, now);
  }
  static std::vector<std::string> raws(const json::object& o) {
    std::vector<std::string> out;
    for (auto& e : o.at("entries").as_array()) out.emplace_back(e.at("raw").as_string());
    return out;
  }
  TempDir dir;
  std::string path;
};

TEST_F(ListLogs, MissingAndEmptyFiles) {
  EXPECT_EQ(list({}), (json::object{{"entries", json::array()}, {"total", 0}, {"file_size", 0}}));
  write_file(path, "");
  auto o = list({});
  EXPECT_EQ(o.size(), 6u);
  EXPECT_EQ(o.at("total"), 0);
  EXPECT_EQ(o.at("http_log_enabled"), true);
  EXPECT_EQ(o.at("latest_entry_at"), "");
}

TEST_F(ListLogs, InferredStampsAndLevels) {
  std::string text = "early raw line\n" + access(200) + "panic: at frame 1\n" + access(201) + access(404) +
                     access(500) + access(302) + "2026/01/02 16:00:00 plain message\n\n" + "trailing raw\n";
  write_file(path, text);
  auto all = list({});
  const auto& es = all.at("entries").as_array();
  ASSERT_EQ(es.size(), 9u);
  EXPECT_EQ(es[0].at("timestamp"), "");
  EXPECT_FALSE(es[0].as_object().contains("inferred"));
  EXPECT_EQ(es[2].at("type"), "raw");
  EXPECT_EQ(es[2].at("timestamp"), "2026-01-02T15:04:05");
  EXPECT_EQ(es[2].at("inferred"), true);
  EXPECT_EQ(es[8].at("timestamp"), "2026-01-02T16:00:00");
  EXPECT_EQ(all.at("latest_entry_at"), "2026-01-02T16:00:00");
  EXPECT_EQ(all.at("file_size"), static_cast<int64_t>(text.size()));

  auto statuses = [&](std::string level) {
    std::vector<std::string> out;
    const auto got = list({.level = level});
    for (auto& e : got.at("entries").as_array())
      out.push_back(e.as_object().contains("status") ? std::to_string(e.at("status").as_int64())
                                                     : std::string(e.at("type").as_string()));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(statuses("2xx"), (V{"200", "201"}));
  EXPECT_EQ(statuses("4xx"), (V{"404"}));
  EXPECT_EQ(statuses("5xx"), (V{"500"}));
  EXPECT_EQ(statuses("error"), (V{"404", "500"}));
  EXPECT_EQ(statuses("other"), (V{"raw", "raw", "log", "raw"}));
  EXPECT_EQ(statuses("3xx"), (V{"200", "201", "404", "500", "302"}));
  EXPECT_EQ(statuses("all").size(), 9u);
  EXPECT_EQ(list({.lines = "2", .level = "2xx"}).at("total"), 1);  // the read count is 4 x 2 = 8 lines
  EXPECT_EQ(raws(list({.lines = "3"})).back(), "trailing raw");
}

TEST_F(ListLogs, GrepSinceAndRedaction) {
  const auto now = std::chrono::system_clock::from_time_t(1767366245 + 3600);  // 16:04:05
  std::string text = access(200, "/api/Users") + "2026/01/02 15:50:00 Recent USERS line\n" +
                     access(200, "/ws?token=abcdefgh123&p=B3") + "Authorization: Bearer sekrit-value\n";
  write_file(path, text);
  EXPECT_EQ(list({.grep = "users"}).at("total"), 2);
  EXPECT_EQ(list({.grep = "sekrit"}).at("total"), 0);  // the filter sees the redacted line
  // since=30m keeps 15:50 and the lines inferring it; the 15:04 lines drop.
  auto recent = list({.since = "30m"}, now);
  EXPECT_EQ(recent.at("total"), 1);
  for (std::string bad : {"abc", "-5m", "0"}) EXPECT_EQ(list({.since = bad}, now).at("total"), 4) << bad;
  const std::string shown = json::serialize(list({}));
  EXPECT_EQ(shown.find("abcdefgh123"), std::string::npos);
  EXPECT_EQ(shown.find("sekrit"), std::string::npos);
  EXPECT_NE(shown.find("token=[REDACTED]"), std::string::npos);
  EXPECT_NE(shown.find("Bearer [REDACTED]"), std::string::npos);
}

TEST_F(ListLogs, AnswerCaps) {
  std::string text;
  for (int i = 0; i < 2100; ++i) text += access(200 + i % 2);
  write_file(path, text);
  EXPECT_EQ(list({}).at("total"), 200);
  for (std::string v : {"abc", "0", "-5"}) EXPECT_EQ(list({.lines = v}).at("total"), 200);
  EXPECT_EQ(list({.lines = "5000"}).at("total"), 2000);
  EXPECT_EQ(list({.lines = "5", .level = "2xx"}).at("total"), 5);
}

TEST(ClearLogFile, TruncatesUnderTheWriter) {
  TempDir d;
  auto path = (d.p / "x.log").string();
  config::RotatingFile f(path, {});
  ASSERT_TRUE(f.write(std::string(1000, 'a') + "\n"));
  ASSERT_TRUE(f.truncate());
  ASSERT_TRUE(f.write("after\n"));
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "after\n");  // no NUL gap before the later line
  EXPECT_FALSE(config::clear_log_file((d.p / "missing.log").string()));
}

}  // namespace
}  // namespace qirova::admin
