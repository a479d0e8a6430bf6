// The build's own configuration, configured for real into temporary folders: what the
// server's target needs, a configuration without GoogleTest, and a folder configured before
// an optional package (libvips) was installed. Configuring only; nothing is compiled.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil/process.h"

using namespace qirova::testutil;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kConfigureTime = 600s;  // only catches a hang: a configure takes about 10 s

struct Outcome {
  int code = -1;
  std::string out, err;
};

Outcome run(const std::string& exe, std::vector<std::string> args, const Env& env, const fs::path& cwd) {
  Outcome r;
  auto p = Process::start({.exe = exe, .args = std::move(args), .cwd = cwd, .env = env});
  if (!p) {
    r.err = p.error().message;
    return r;
  }
  auto st = (*p)->wait_exit(kConfigureTime);
  if (st && st->exited) r.code = st->code;
  r.out = (*p)->out();
  r.err = (*p)->err();
  return r;
}

Env clean_env(const fs::path& home) {
  Env e = base_env();
  e["HOME"] = home.string();
  return e;
}

Outcome configure(const fs::path& build, const Env& env, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-S", test_source_dir(), "-B", build.string(), "-G", "Ninja",
                                   "-DCMAKE_BUILD_TYPE=Release"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run("/usr/bin/cmake", args, env, build.parent_path());
}

// "name: rule" lines of every target ninja knows.
std::string targets(const fs::path& build, const Env& env) {
  return run("/usr/bin/ninja", {"-C", build.string(), "-t", "targets", "all"}, env, build).out;
}

bool has_target(const std::string& listing, const std::string& name) {
  return listing.starts_with(name + ": ") || listing.find("\n" + name + ": ") != std::string::npos;
}

// Everything a target is built from, one path a line.
std::string inputs(const fs::path& build, const Env& env, const std::string& target) {
  return run("/usr/bin/ninja", {"-C", build.string(), "-t", "inputs", target}, env, build).out;
}

std::vector<std::string> lines_with(const std::string& text, const std::vector<std::string>& needles) {
  std::vector<std::string> hits;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    for (const auto& n : needles)
      if (line.find(n) != std::string::npos) {
        hits.push_back(line);
        break;
      }
    at = end + 1;
  }
  return hits;
}

}  // namespace

// What make run builds: the server alone, nothing of a test, a bench or the test helpers.
// Without GoogleTest (the build set of a fresh machine) the folder still configures, with no
// test of ours registered and none in the default build.
TEST(BuildConfig, TheServerNeedsNoTestAndConfiguresWithoutGoogleTest) {
  TempDir dir;
  const Env env = clean_env(dir.path());
  {
    const fs::path b = dir / "with";
    Outcome c = configure(b, env);
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    const std::string server = inputs(b, env, "qirova");
    ASSERT_NE(server.find("server/CMakeFiles/qirova.dir/main.cpp.o"), std::string::npos) << server.substr(0, 2000);
    EXPECT_EQ(lines_with(server, {"_test", "_bench", "testutil", "gtest", "gmock", "benchmark"}),
              std::vector<std::string>{});
  }
  const fs::path b = dir / "without";
  Outcome c = configure(b, env, {"-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"});
  ASSERT_EQ(c.code, 0) << c.out << c.err;
  EXPECT_NE(c.out.find("GoogleTest not found"), std::string::npos) << c.out;
  const std::string all = inputs(b, env, "all");
  EXPECT_NE(all.find("server/CMakeFiles/qirova.dir/main.cpp.o"), std::string::npos);
  EXPECT_EQ(lines_with(all, {"_test.cpp", "testutil", "gtest", "gmock"}), std::vector<std::string>{});
  Outcome tests = run("/usr/bin/ctest", {"-N"}, env, b);
  ASSERT_EQ(tests.code, 0) << tests.err;
  // Only the browser tests (Node.js), which run the server and its tools, stay registered.
  for (const auto& line : lines_with(tests.out, {"Test #"}))
    EXPECT_NE(line.find(": browser_"), std::string::npos) << line;
}

// A folder configured while libvips was missing offers its bench once libvips is installed:
// the next build configures again by itself. "Missing" is a pkg-config search path without
// vips.pc; "installed" puts it there.
TEST(BuildConfig, AFolderConfiguredWithoutLibvipsFindsItOnceInstalled) {
  TempDir dir;
  Env env = clean_env(dir.path());
  Outcome where = run("/usr/bin/pkg-config", {"--variable", "pc_path", "pkg-config"}, env, dir.path());
  ASSERT_EQ(where.code, 0) << where.err;
  if (run("/usr/bin/pkg-config", {"--exists", "vips"}, env, dir.path()).code != 0)
    GTEST_SKIP() << "libvips (libvips-dev) is not installed";
  const fs::path pc = dir / "pkgconfig";
  fs::create_directories(pc);
  std::vector<fs::path> vips;
  std::string path = where.out.substr(0, where.out.find('\n'));
  for (size_t at = 0; at <= path.size();) {
    size_t end = std::min(path.find(':', at), path.size());
    const fs::path d = path.substr(at, end - at);
    at = end + 1;
    std::error_code ec;
    if (d.empty() || !fs::is_directory(d, ec)) continue;
    for (const auto& f : fs::directory_iterator(d, ec)) {
      const std::string name = f.path().filename().string();
      if (!name.ends_with(".pc") || fs::exists(pc / name)) continue;
      if (name.starts_with("vips")) vips.push_back(f.path());
      else fs::create_symlink(f.path(), pc / name);
    }
  }
  ASSERT_FALSE(vips.empty());
  env["PKG_CONFIG_LIBDIR"] = pc.string();

  const fs::path b = dir / "build";
  Outcome c = configure(b, env);
  ASSERT_EQ(c.code, 0) << c.out << c.err;
  ASSERT_TRUE(has_target(targets(b, env), "qirova"));
  EXPECT_FALSE(has_target(targets(b, env), "media_thumbs_bench"));

  for (const auto& f : vips) fs::create_symlink(f, pc / f.filename());  // installed by hand
  // What `cmake --build` runs before any target: ninja brings its own build file up to date.
  Outcome again = run("/usr/bin/ninja", {"-C", b.string(), "build.ninja"}, env, b);
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Re-running CMake"), std::string::npos) << again.out;
  EXPECT_TRUE(has_target(targets(b, env), "media_thumbs_bench")) << again.out;
  // Found now: the folder does not configure again at every build.
  Outcome idle = run("/usr/bin/ninja", {"-C", b.string(), "build.ninja"}, env, b);
  EXPECT_EQ(idle.code, 0);
  EXPECT_EQ(idle.out.find("Re-running CMake"), std::string::npos) << idle.out;
}
