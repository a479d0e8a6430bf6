// Which build runs, as an operator sees it: the "server listening" record and GET /api/version
// name the commit the binary was built from and the linker's build id of the running file.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <sstream>

#include "testutil/process.h"
#include "testutil/test_server.h"
#include "testutil/wait.h"

using namespace qirova::testutil;
namespace json = boost::json;

namespace {

struct Outcome {
  int code = -1;
  std::string out;
};

Outcome run(const std::string& exe, std::vector<std::string> args, const std::filesystem::path& cwd) {
  Outcome r;
  Env env = base_env();
  env["HOME"] = cwd.string();
  auto p = Process::start({.exe = exe, .args = std::move(args), .cwd = cwd, .env = env});
  if (!p) return r;
  auto st = (*p)->wait_exit(kPatience);
  if (st && st->exited) r.code = st->code;
  r.out = (*p)->out();
  return r;
}

// The "Build ID: <hex>" readelf shows for a file.
std::string file_build_id(const std::string& exe, const std::filesystem::path& cwd) {
  const std::string out = run("/usr/bin/readelf", {"-n", exe}, cwd).out;
  size_t at = out.find("Build ID: ");
  if (at == std::string::npos) return {};
  at += 10;
  return out.substr(at, out.find_first_of(" \n", at) - at);
}

json::object listening_record(const std::string& out) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.find("\"msg\":\"server listening\"") != std::string::npos) return json::parse(line).as_object();
  return {};
}

}  // namespace

TEST(BuildName, TheStartRecordAndTheVersionRouteNameTheBuildThatRuns) {
  auto s = TestServer::start();
  ASSERT_TRUE(s) << s.error().message;
  const json::object rec = listening_record((*s)->process().out());
  ASSERT_TRUE(rec.contains("commit") && rec.contains("build_id")) << (*s)->process().out();
  EXPECT_EQ(rec.at("version").as_string(), "B2.6.62");

  // The linker's id of the very file that runs.
  const std::string id = file_build_id(qirova_bin(), (*s)->dir());
  ASSERT_FALSE(id.empty()) << "the binary carries no build id";
  EXPECT_EQ(rec.at("build_id").as_string(), id);

  // A commit of this source tree, or "unknown" where the tree has no git metadata.
  const std::string commit(rec.at("commit").as_string());
  if (run("/usr/bin/git", {"-C", test_source_dir(), "rev-parse", "HEAD"}, (*s)->dir()).code == 0) {
    ASSERT_GE(commit.size(), 12u) << commit;
    std::string hash = commit.substr(0, commit.find('-'));
    EXPECT_TRUE(commit == hash || commit == hash + "-dirty") << commit;
    EXPECT_EQ(run("/usr/bin/git", {"-C", test_source_dir(), "cat-file", "-e", hash + "^{commit}"}, (*s)->dir()).code, 0)
        << commit << " is no commit of " << test_source_dir();
  } else {
    EXPECT_EQ(commit, "unknown");
  }

  auto v = (*s)->get("/api/version");
  ASSERT_TRUE(v) << v.error().message;
  const json::object version = json::parse(v->body).as_object();
  EXPECT_EQ(version.at("version").as_string(), "B2.6.62");
  EXPECT_EQ(version.at("commit").as_string(), commit);
  EXPECT_EQ(version.at("build_id").as_string(), id);
}
