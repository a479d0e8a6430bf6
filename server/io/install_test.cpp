// Staged installation and the start-up recovery of interrupted replacements, on a
// real base folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "io/manager.h"
#include "testutil/process.h"

using namespace qirova::io;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  qirova::testutil::TempDir dir;
  // This reference is bound to dir's path, so dir has to stay declared above it: members are
  // initialised in declaration order.
  const fs::path& p = dir.path();
};

// Creates the parent folders first, so a test can seed a nested path in an empty base in one call.
void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// The arguments are pasted in unescaped, so they must hold no quotes or backslashes.
std::string manifest(const std::string& id, const std::string& version = "1.0") {
  return R"({"id":")" + id + R"(","name":"N","version":")" + version + R"(","entry":"index.html"})";
}

// Lists plain files as well as folders whose name starts with a dot. Directory order is
// unspecified, so compare the result only with an empty list or a single entry.
std::vector<std::string> work_folders(const fs::path& base) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(base)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(".")) out.push_back(n);
  }
  return out;
}

// The whole layout is seeded before Create, because recovery runs only there. Snake has a backup
// but no installed folder, whiteboard has both, and "Bad" is no valid id because of its capital
// letter.
TEST(StagedInstall, StartupRecoveryRestoresOnlyMissingApps) {
  TempDir t;
  fs::path base = t.p / "qiroIO";
  write(base / ".upload-123" / "junk", "x");
  write(base / ".replaced-snake.456" / "app" / "manifest.json", manifest("snake", "9.9.9"));
  write(base / ".replaced-snake.456" / "app" / "index.html", "old");
  write(base / ".replaced-whiteboard.7" / "app" / "manifest.json", manifest("whiteboard", "0.0.1"));
  write(base / "apps" / "whiteboard" / "manifest.json", manifest("whiteboard", "2.0"));
  write(base / "apps" / "whiteboard" / "index.html", "new");
  write(base / ".replaced-Bad.1" / "app" / "manifest.json", manifest("bad"));
  write(base / ".upload-file", "a plain file is left alone");
  auto m = Manager::Create(t.p.string());
  ASSERT_TRUE(m) << m.error().message;
  auto snake = (*m)->GetApp("snake");
  ASSERT_TRUE(snake);
  EXPECT_EQ(snake->version, "9.9.9");  // restored, not re-extracted from the built-ins
  // The installed 2.0 wins over the 0.0.1 backup, which is dropped.
  EXPECT_EQ((*m)->GetApp("whiteboard")->version, "2.0");
  EXPECT_FALSE(fs::exists(base / "apps" / "Bad"));
  EXPECT_EQ(work_folders(base), std::vector<std::string>{".upload-file"});
}

TEST(StagedInstall, NewThenReplaceLeavesNoWorkFolders) {
  TempDir t;
  auto m = Manager::Create(t.p.string());
  ASSERT_TRUE(m);
  Manager& mgr = **m;
  auto staged = mgr.NewStagingDir();
  ASSERT_TRUE(staged);
  EXPECT_EQ(fs::status(*staged).permissions() & fs::perms::all, fs::perms(0755));
  write(fs::path(*staged) / "manifest.json", manifest("my-app"));
  write(fs::path(*staged) / "old.js", "1");
  auto r = mgr.InstallStagedApp("my-app", *staged);
  ASSERT_TRUE(r);
  // False means that nothing was replaced; the second install below answers true.
  EXPECT_FALSE(*r);
  std::string first_hash = mgr.GetApp("my-app")->content_hash;

  auto again = mgr.NewStagingDir();
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *staged);
  write(fs::path(*again) / "manifest.json", manifest("my-app", "2.0"));
  write(fs::path(*again) / "new.js", "2");
  r = mgr.InstallStagedApp("my-app", *again);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(mgr.GetApp("my-app")->version, "2.0");
  EXPECT_NE(mgr.GetApp("my-app")->content_hash, first_hash);
  // A replacement swaps the whole folder and does not merge, so a file that only the old version
  // had is gone.
  EXPECT_FALSE(fs::exists(t.p / "qiroIO/apps/my-app/old.js"));
  EXPECT_TRUE(fs::exists(t.p / "qiroIO/apps/my-app/new.js"));
  EXPECT_TRUE(work_folders(t.p / "qiroIO").empty());
}

TEST(StagedInstall, ManifestFaultsMoveNothing) {
  TempDir t;
  auto m = Manager::Create(t.p.string());
  ASSERT_TRUE(m);
  Manager& mgr = **m;
  std::string snake_hash = mgr.GetApp("snake")->content_hash;
  struct Case {
    std::string id, manifest_text;  // empty text: no manifest.json
    InstallError::Kind kind;
    std::string reason_part;
  } cases[] = {
      {"snake", "", InstallError::Manifest, "manifest.json is missing"},
      {"snake", manifest("other"), InstallError::Manifest, "does not match its directory \"snake\""},
      {"con", manifest("con"), InstallError::InvalidID, "invalid app id"},
  };
  for (auto& c : cases) {
    auto staged = mgr.NewStagingDir();
    ASSERT_TRUE(staged);
    if (!c.manifest_text.empty()) write(fs::path(*staged) / "manifest.json", c.manifest_text);
    auto r = mgr.InstallStagedApp(c.id, *staged);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().kind, c.kind) << c.id;
    EXPECT_NE(r.error().text.find(c.reason_part), std::string::npos) << r.error().text;
    EXPECT_TRUE(fs::exists(*staged));  // still the caller's
    // A refused folder stays with the caller, so the test removes it; otherwise the final check
    // for work folders would fail.
    fs::remove_all(*staged);
  }
  // An unchanged hash shows that the two refused snake installs left the installed files alone.
  EXPECT_EQ(mgr.GetApp("snake")->content_hash, snake_hash);
  EXPECT_TRUE(work_folders(t.p / "qiroIO").empty());
}

}  // namespace
