// Costs on the sign-in path: access-token verification (every request and gateway
// connection), argon2id per hash, and whole logins (password check plus session
// transaction on a real SQLite file) per second.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "auth/auth_handler.h"
#include "auth/jwt.h"
#include "auth/password.h"
#include "common/crypto.h"
#include "db/migrate.h"
#include "db/record.h"
#include "db/schema_accounts.h"

using namespace qirova;

namespace {
const std::string kSecret = "bench-secret-0123456789abcdef0123456789abcdef";

void BM_VerifyAccessToken(benchmark::State& st) {
  std::string tok = *auth::GenerateAccessToken(crypto::uuid_v4(), kSecret, 60);
  for (auto _ : st) {
    auto v = auth::ParseTokenIssuedAt(tok, kSecret);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_VerifyAccessToken);

void BM_IssueAccessToken(benchmark::State& st) {
  std::string id = crypto::uuid_v4();
  for (auto _ : st) benchmark::DoNotOptimize(auth::GenerateAccessToken(id, kSecret, 60));
}
BENCHMARK(BM_IssueAccessToken);

void BM_Argon2idHash(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(auth::HashPassword("abc123"));
}
BENCHMARK(BM_Argon2idHash)->Unit(benchmark::kMillisecond)->UseRealTime();

// One login: password check against the stored hash, then the session transaction.
struct LoginFixture {
  std::filesystem::path dir;
  std::unique_ptr<db::Db> db;
  config::Config cfg;
  db::User user;
  LoginFixture() {
    dir = std::filesystem::temp_directory_path() / ("qirova-auth-bench-" + crypto::uuid_v4());
    std::filesystem::create_directories(dir);
    db = std::move(*db::Db::open((dir / "bench.db").string()));
    (void)db->exec_script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    const db::Table* tables[] = {&db::User::table(), &db::RefreshToken::table()};
    (void)db::migrate_tables(*db, tables);
    cfg.jwt_secret = kSecret;
    user.id = crypto::uuid_v4();
    user.username = "bench";
    user.password_hash = *auth::HashPassword("abc123");
    user.role = "member";
    (void)db::insert(*db, user);
  }
  ~LoginFixture() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_Login(benchmark::State& st) {
  static LoginFixture shared;  // made once, by whichever thread comes first
  LoginFixture* fx = &shared;
  for (auto _ : st) {
    bool ok = *auth::CheckPassword("abc123", fx->user.password_hash);
    auto s = auth::mintSessionAfterCheck(*fx->db, fx->cfg, fx->user);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(s);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Login)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
