// READY build for one user on a fully initialised database: 50 visible channels
// (and 10 private ones the user cannot see), 10,000 messages, 20 direct-message
// conversations, 100 users with 20 of them online, user groups and badges.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <boost/json.hpp>
#include <random>

#include "db/init.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "db/schema_channels.h"
#include "perm/perm.h"
#include "ws/envelope.h"
#include "ws/hub.h"
#include "ws/ready.h"

namespace {
using namespace qirova;

struct World {
  std::filesystem::path dir;
  std::unique_ptr<db::Db> db;
  std::unique_ptr<ws::Hub> hub;
  std::vector<ws::SessionPtr> sessions;
  std::string me = "u-0";
  size_t frame_bytes = 0;
  size_t channels = 0;

  World() {
    dir = std::filesystem::temp_directory_path() / ("qirova-ready-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto d = db::init((dir / "bench.db").string(), "", "bench-secret-bench-secret-bench-secret", "", false, nullptr);
    if (!d) throw std::runtime_error(d.error().message);
    db = std::move(*d);
    perm::BindDatabase(db.get());
    fill();
    ws::HubDeps deps;
    deps.db = db.get();
    deps.handler_threads = 1;
    deps.io_threads = 1;
    hub = std::make_unique<ws::Hub>(std::move(deps));
    hub->Start();
    for (int i = 0; i < 20; ++i) {
      auto s = ws::Session::Create({.id = {}, .user_id = "u-" + std::to_string(i), .ip = {}, .conn = nullptr, .hub = hub.get()});
      hub->Register(s);
      s->waitRegistered(std::chrono::seconds(5));
      sessions.push_back(s);
    }
  }
  ~World() {
    hub->Stop();
    perm::BindDatabase(nullptr);
    db.reset();
    std::filesystem::remove_all(dir);
  }

  void must(const Status& s) {
    if (!s) throw std::runtime_error(s.error().message);
  }

  void fill() {
    std::mt19937 rng(7);
    must(db->transaction([&](db::Tx& tx) -> Status {
      for (int i = 0; i < 100; ++i) {
        db::User u;
        u.id = "u-" + std::to_string(i);
        u.username = "user" + std::to_string(i);
        u.password_hash = "x";
        u.role = i == 1 ? "owner" : (i == 2 || i == 3) ? "admin" : "member";
        if (auto st = db::insert(tx, u); !st) return st;
      }
      for (int g = 0; g < 2; ++g) {
        db::ChannelGroup cg;
        cg.id = "grp-" + std::to_string(g);
        cg.name = cg.id;
        cg.position = g;
        if (auto st = db::insert(tx, cg); !st) return st;
      }
      // 50 channels the user sees: 40 public text, 5 voice, 5 private text with a
      // member row; then 10 private channels of others.
      for (int c = 0; c < 60; ++c) {
        db::Channel ch;
        ch.id = "ch-" + std::to_string(c);
        ch.name = ch.id;
        ch.type = (c >= 40 && c < 45) ? "voice" : "text";
        ch.position = c;
        ch.is_private = c >= 45 ? 1 : 0;
        ch.group_id = c % 3 == 0 ? "grp-" + std::to_string(c % 2) : "";
        if (auto st = db::insert(tx, ch); !st) return st;
        if (c >= 45 && c < 50) {
          db::ChannelMember m{ch.id, me, "member", {}};
          if (auto st = db::insert(tx, m); !st) return st;
        }
      }
      std::vector<int> text;
      for (int c = 0; c < 50; ++c)
        if (c < 40 || c >= 45) text.push_back(c);
      int64_t seq = 0;
      auto msg = [&](const std::string& type, const std::string& target, const std::string& author) -> Status {
        db::Message m;
        m.target_type = type;
        m.target_id = target;
        m.author_id = author;
        m.client_msg_id = "cm-" + std::to_string(++seq);
        m.content = "message number " + std::to_string(seq);
        if (seq % 10 == 0) m.mentions = "[\"" + me + "\"]";
        return db::insert(tx, m);
      };
      for (int i = 0; i < 9600; ++i) {
        auto target = "ch-" + std::to_string(text[static_cast<size_t>(i) % text.size()]);
        if (auto st = msg("channel", target, "u-" + std::to_string(rng() % 100)); !st) return st;
      }
      for (int k = 0; k < 20; ++k) {
        db::DMConversation c;
        c.id = "dm-" + std::to_string(k);
        c.user1_id = me;
        c.user2_id = "u-" + std::to_string(k + 10);
        if (auto st = db::insert(tx, c); !st) return st;
        for (int j = 0; j < 20; ++j)
          if (auto st = msg("dm", c.id, j % 2 ? me : c.user2_id); !st) return st;
      }
      // Read markers half-way through half of the channels.
      for (size_t i = 0; i < text.size(); i += 2) {
        db::ChannelRead r{"ch-" + std::to_string(text[i]), me, 4800, {}};
        if (auto st = db::insert(tx, r); !st) return st;
      }
      for (int g = 0; g < 5; ++g) {
        auto gid = "team-" + std::to_string(g);
        db::UserGroup ug;
        ug.id = gid;
        ug.name = gid;
        ug.type = "custom";
        ug.created_by = "x";
        if (auto st = db::insert(tx, ug); !st) return st;
        for (int u = 0; u < 20; ++u) {
          db::UserGroupMember m{gid, "u-" + std::to_string(g * 20 + u), {}};
          if (auto st = db::insert(tx, m); !st) return st;
        }
      }
      return {};
    }));
  }
};

World& world() {
  static World w;
  return w;
}

void BM_BuildReady(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto d = ws::BuildReadyPayload(*w.db, w.hub.get(), w.me);
    if (!d) {
      state.SkipWithError(d.error().message.c_str());
      return;
    }
    auto f = ws::NewEnvelope("READY", *d);
    benchmark::DoNotOptimize(f);
    w.frame_bytes = (*f)->size();
    w.channels = d->at("channels").as_array().size();
  }
  state.counters["frame_bytes"] = static_cast<double>(w.frame_bytes);
  state.counters["channels"] = static_cast<double>(w.channels);
}
BENCHMARK(BM_BuildReady)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
