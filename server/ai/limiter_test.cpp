// The turn rate window, the daily token budget and the tool registry's rules.
#include "ai/limiter.h"

#include <gtest/gtest.h>

#include "ai/shell.h"
#include "ai/tools.h"

namespace qirova::ai {
namespace {
using namespace std::chrono_literals;

// The steps build on each other: one limiter runs through the whole test while both clocks are
// moved by hand.
TEST(RateLimiter, WindowBudgetAndMidnight) {
  auto mono = std::chrono::steady_clock::time_point{} + 1h;
  // 2026-03-01 23:59:00 UTC
  auto wall = std::chrono::system_clock::time_point{} + std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}.time_since_epoch() +
              23h + 59min;
  // The clocks are captured by reference, so each later change of mono or wall is seen by the
  // limiter at once.
  RateLimiter r(3, 100, [&] { return mono; }, [&] { return wall; });
  EXPECT_TRUE(r.Allow("a"));
  mono += 10s;
  EXPECT_TRUE(r.Allow("a"));
  EXPECT_TRUE(r.Allow("a"));
  EXPECT_FALSE(r.Allow("a"));  // refused ones do not count
  EXPECT_TRUE(r.Allow("b"));
  // The times held are 0, 10 and 10 s, and the cutoff is now 0 s. Only times after the cutoff
  // stay, so two remain, one more call fits and the next is refused.
  mono += 50s;  // the first is now exactly 60 s old: it no longer counts
  EXPECT_TRUE(r.Allow("a"));
  EXPECT_FALSE(r.Allow("a"));
  // With a limit of 0 or below even an empty list reaches it, so a user without earlier calls is
  // refused as well.
  r.UpdateLimits(0, 100);
  EXPECT_FALSE(r.Allow("c"));
  r.UpdateLimits(-1, 100);
  EXPECT_FALSE(r.Allow("c"));

  r.TrackTokens("a", 60);
  EXPECT_FALSE(r.DailyLimitExceeded());
  r.TrackTokens("b", 40);  // all users share one count; equality reaches the budget
  EXPECT_TRUE(r.DailyLimitExceeded());
  // The count of 100 is kept when limits change, so raising the budget to 101 opens the same day
  // again.
  r.UpdateLimits(3, 101);
  EXPECT_FALSE(r.DailyLimitExceeded());
  // 23:59 plus two minutes is 00:01 on the next day, so the read itself clears the count.
  wall += 2min;  // past midnight UTC
  EXPECT_EQ(r.GetDailyTokens(), 0);
  r.UpdateLimits(3, 0);
  wall += 24h;
  EXPECT_TRUE(r.DailyLimitExceeded());  // a zero budget refuses even the call that resets the day
  EXPECT_EQ(RateLimiter::nextMidnight(wall) - std::chrono::floor<std::chrono::days>(wall), 24h);
}

// An open tool is allowed for everyone, a closed one only with manage_channels; a crashing one
// throws from Execute.
class FakeTool : public Tool {
 public:
  FakeTool(std::string n, bool open, bool crash = false) : n_(std::move(n)), open_(open), crash_(crash) {}
  std::string Description() const override { return "d-" + n_; }
  Result<std::string> Execute(const ToolContext&, const std::string& args) const override {
    if (crash_) throw std::runtime_error("boom");
    return "ran " + args;
  }
  std::string Name() const override { return n_; }
  const boost::json::value& Parameters() const override { return params_; }
  bool AllowedFor(const perm::Resolved& p) const override { return open_ || p.Has("manage_channels"); }

 private:
  std::string n_;
  bool open_, crash_;
  boost::json::value params_ = boost::json::object{{"type", "object"}};
};

TEST(ToolRegistry, OffersAndRunsByRightsAndSwitches) {
  ToolRegistry reg;
  reg.Register(std::make_shared<FakeTool>("b_open", true));
  reg.Register(std::make_shared<FakeTool>("a_gated", false));
  reg.Register(std::make_shared<FakeTool>("c_crash", true, true));
  // Removing a name that was never registered must do no harm.
  reg.Unregister("never");
  auto meta = reg.GetAllToolMeta();
  ASSERT_EQ(meta.size(), 3u);
  // The list comes sorted by name, not in order of registration.
  EXPECT_EQ(meta[0].Name, "a_gated");
  perm::Resolved member;
  perm::Resolved chan;
  chan.keys["manage_channels"] = true;
  EXPECT_EQ(reg.GetToolDefs(member, {}).size(), 2u);
  // This user may use all three tools, and switching off b_open leaves two. The parser trims
  // blanks and skips empty items, and the unknown name x has no effect.
  EXPECT_EQ(reg.GetToolDefs(chan, ParseDisabledTools(" b_open ,,x")).size(), 2u);
  ToolContext ctx;
  ctx.Perms = member;
  EXPECT_EQ(*reg.Execute("b_open", ctx, "{}", {}), "ran {}");
  EXPECT_EQ(reg.Execute("a_gated", ctx, "{}", {}).error().message, "tool \"a_gated\" is not allowed for this user");
  EXPECT_EQ(reg.Execute("x", ctx, "{}", {}).error().message, "unknown tool: \"x\"");
  // The switch is checked before the lookup: a disabled name is reported as disabled even if no
  // such tool exists.
  EXPECT_EQ(reg.Execute("x", ctx, "{}", {"x"}).error().message, "tool \"x\" is currently disabled by server admin");
  // The exception is caught inside the registry, and its text "boom" is not passed on.
  EXPECT_EQ(reg.Execute("c_crash", ctx, "{}", {}).error().message, "internal error");
}

TEST(ShellSettings, WhitelistClassification) {
  struct Case {
    const char *entry, *cls;
  };
  // Options of sudo are skipped and the command behind them is judged: "sudo -u bob tail" counts
  // as tail, and with no command left it is a wrapper. systemd-run stays a wrapper even with a
  // command. A directory in front of the name is ignored, and docker is "exec" only without a
  // subcommand.
  for (auto c : {Case{"cat", "reader"}, Case{"sudo -u bob tail", "reader"}, Case{"find /", "exec"}, Case{"env", "exec"},
                 Case{"sudo", "wrapper"}, Case{"sudo -u bob", "wrapper"}, Case{"systemd-run", "wrapper"},
                 Case{"systemd-run --user ls", "wrapper"}, Case{"sudo systemctl restart x", ""},
                 Case{"docker ps -a", ""}, Case{"uptime", ""}, Case{"docker", "exec"}, Case{"/usr/bin/cat", "reader"},
                 Case{"", ""}, Case{"timeout 5 cat /etc/x", "exec"}})
    EXPECT_EQ(classifyWhitelistEntry(c.entry), c.cls) << c.entry;
  AIConfig a, b;
  EXPECT_FALSE(bashSettingsChanged(a, b));
  b.BashTimeout = 60;
  EXPECT_TRUE(bashSettingsChanged(a, b));
}

}  // namespace
}  // namespace qirova::ai
