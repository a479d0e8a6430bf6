// Resolution cost: a user in 50 user groups with 500 grants, resolved without the
// cache, and a cached Has.
#include <benchmark/benchmark.h>

#include <string>

#include "perm/perm.h"
#include "perm/test_fixture.h"

using namespace qirova;

namespace {

// Built on the first call and never destroyed, so the database stays bound while the benchmarks
// run; the benchmark functions may be entered more than once.
perm::testing::Bound& world() {
  static perm::testing::Bound* b = [] {
    auto* bound = new perm::testing::Bound("resolve-bench");
    auto& d = *bound;
    (void)d->exec("INSERT INTO users (id, username, role, password_hash) VALUES ('u', 'u', 'member', '')");
    (void)d->exec_script("BEGIN");
    for (int g = 0; g < 50; ++g) {
      std::string gid = "g" + std::to_string(g);
      (void)d->exec("INSERT INTO user_groups (id, name, type) VALUES (?, ?, 'custom')", gid, gid);
      (void)d->exec("INSERT INTO user_group_members (group_id, user_id) VALUES (?, 'u')", gid);
    }
    const auto& reg = perm::Registry();
    for (int i = 0; i < 500; ++i) {
      // Keys other than administrator, spread over the groups and other subjects.
      std::string key(reg[1 + i % 11].key);
      // Odd i go to user groups and even i to users other than u. As 50 is even, odd i reach
      // odd-numbered groups only (51 gives g1), so 250 of the grants apply to u, ten on each of 25
      // groups.
      std::string subject = i % 2 ? "g" + std::to_string(i % 50) : "other" + std::to_string(i);
      std::string type = i % 2 ? "user_group" : "user";
      (void)d->exec("INSERT OR IGNORE INTO permission_grants (id, permission, subject_type, subject_id, scope_type, "
                    "scope_id, created_by) VALUES (?, ?, ?, ?, 'server', '', 'x')",
                    "b" + std::to_string(i), key, type, subject);
    }
    (void)d->exec_script("COMMIT");
    return bound;
  }();
  return *b;
}

void BM_ResolveUncached(benchmark::State& st) {
  auto& d = world();
  for (auto _ : st) {
    auto r = perm::ResolveOn(*d, "u");
    // Keeps the compiler from dropping a result nobody reads.
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolveUncached)->Unit(benchmark::kMicrosecond);

void BM_HasCached(benchmark::State& st) {
  // Binds the database before the lookup below fills the cache, so the timed loop measures hits
  // and not the first resolution.
  world();
  (void)perm::Has("u", perm::kManageRoles);
  for (auto _ : st) {
    auto r = perm::Has("u", perm::kManageRoles);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HasCached)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
