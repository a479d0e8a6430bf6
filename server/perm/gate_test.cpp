/*
 * Runs the permission gate against a seeded database. Each case sends a fresh context through a
 * chain of the gate and a recording handler, then checks the status, the body and whether the
 * handler ran. Direct calls to requirePerm follow on a context that has no chain.
 */
#include "perm/gate.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "perm/test_fixture.h"

using namespace qirova;

namespace {

struct Outcome {
  int status = 0;
  bool handler_ran = false;
  std::string body;
};

// The handler writes to out by reference and the context points at the local chain, so the results
// are read after next() returns and before either goes out of scope.
Outcome run_gate(const std::string& user, const std::string& key) {
  Outcome out;
  std::vector<http::HandlerFn> chain{perm::RequirePermission(key), [&](http::Ctx& c) {
                                       out.handler_ran = true;
                                       // The gate itself answers only 403 or 500, so a 204 can
                                       // come from this handler alone.
                                       c.status_only(204);
                                     }};
  http::Ctx ctx;
  ctx.user_id = user;
  ctx.set_chain(&chain);
  ctx.next();
  out.status = ctx.res.status;
  out.body = ctx.res.body;
  return out;
}

}  // namespace

TEST(RequirePermission, RefusesWithTheAskedKeyAndPassesHolders) {
  perm::testing::Bound d("gate");
  ASSERT_TRUE(d->exec_script(R"sql(
INSERT INTO users (id, username, password_hash, role) VALUES ('own','own','','owner'), ('adm','adm','','admin'),
  ('mem','mem','','member'), ('sec','sec','','member');
INSERT INTO permission_grants (id, permission, subject_type, subject_id, scope_type, scope_id, created_by)
  VALUES ('g1','manage_security','user','sec','server','','own');
)sql"));
  struct Case {
    const char* user;
    const char* key;
    int status;
  };
  const Case cases[] = {
      {"own", "moderate_members", 204}, {"adm", "moderate_members", 204}, {"sec", "manage_security", 204},
      {"sec", "manage_system", 403},    {"mem", "moderate_members", 403}, {"mem", "manage_security", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.key);
    auto o = run_gate(c.user, c.key);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.handler_ran, c.status == 204);
    if (c.status == 403) {
      // Comparing parsed values keeps the order of members and the spacing out of the test.
      auto want = boost::json::parse(std::string(R"({"error":{"code":"FORBIDDEN","message":"Missing permission: )") +
                                     c.key + R"(","details":{"permission":")" + c.key + R"("}}})");
      EXPECT_EQ(boost::json::parse(o.body), want) << o.body;
    }
  }

  // A user id without a row is a failed lookup, not a refusal.
  auto gone = run_gate("deleted", "manage_security");
  // ReadRoleAndBan reports the missing row as an error, Has passes it on, and the gate turns a
  // lookup error of any code into 500.
  EXPECT_EQ(gone.status, 500);
  EXPECT_FALSE(gone.handler_ran);
  EXPECT_EQ(boost::json::parse(gone.body),
            boost::json::parse(R"({"error":{"code":"INTERNAL_ERROR","message":"Permission check failed","details":{}}})"));

  // requirePerm answers the same and hands back the user id when held.
  http::Ctx ctx;
  ctx.user_id = "sec";
  EXPECT_EQ(perm::requirePerm(ctx, "manage_security"), std::optional<std::string>("sec"));
  // A held key leaves the response untouched, which is why the same context can serve the refused
  // call below.
  EXPECT_FALSE(ctx.res.written());
  EXPECT_EQ(perm::requirePerm(ctx, "manage_ai"), std::nullopt);
  EXPECT_TRUE(ctx.aborted());
  EXPECT_EQ(ctx.res.status, 403);
}
