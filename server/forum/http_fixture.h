#pragma once
// Test helper for the forum's outside view: one real server binary per suite,
// accounts and grants arranged in its database file, REST calls with tokens and
// WebSocket sessions past READY.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "testutil/live_server_fixture.h"
#include "auth/jwt.h"
#include "common/timeutil.h"
#include "db/record.h"
#include "db/sqlite.h"
#include "testutil/http_client.h"
#include "testutil/test_server.h"
#include "testutil/ws_client.h"

namespace qirova::forum::testing {
namespace json = boost::json;
using namespace std::chrono_literals;

using testfix::must;
using testfix::Reply;

// The shared live-server harness with an owner account and the forum's own helpers.
class ForumServer : public testfix::LiveServer {
 public:
  explicit ForumServer(std::map<std::string, std::string> env = {}) : LiveServer(std::move(env)) {
    user("owner", "owner");
  }

  // A server-wide grant of one key to the user (before the user's first request).
  void grant(const std::string& uid, const std::string& key) {
    must(db->exec("INSERT INTO permission_grants (id, permission, subject_type, subject_id, scope_type, scope_id, "
                  "created_by) VALUES (?, ?, 'user', ?, 'server', '', 'owner')",
                  "g-" + uid + "-" + key, key, uid));
  }

  // A channel made by the owner through the REST route; its id.
  std::string channel(const std::string& name, const std::string& type = "forum") {
    auto r = call("POST", "/api/channels", "owner", json::object{{"name", name}, {"type", type}});
    EXPECT_EQ(r.status, 201) << json::serialize(r.body);
    if (r.status != 201) return {};
    return std::string(r.at("channel").at("id").as_string());
  }
  // Settings of a forum channel written directly (row created when missing).
  void settings(const std::string& channel, const std::string& assignments) {
    must(db->exec("INSERT OR IGNORE INTO forum_channel_settings (channel_id, who_can_post, forum_admins, "
                  "rate_limit_per_user_interval_sec, rate_limit_per_user_daily_max, "
                  "rate_limit_per_channel_per_min_max, reaction_only_when_denied, updated_at) VALUES (?, "
                  "'{\"mode\":\"all\",\"members\":[],\"groups\":[]}', '{\"members\":[],\"groups\":[]}', 60, 50, 10, 0, ?)",
                  channel, time::format_rfc3339(time::now())));
    must(db->exec("UPDATE forum_channel_settings SET " + assignments + " WHERE channel_id = ?", channel));
  }
  // An upload row of the user with a file in the uploads folder; its URL.
  std::string upload(const std::string& owner, const std::string& name) {
    must(db->exec("INSERT INTO uploads (filename, uploader_id, prefix, created_at) VALUES (?, ?, 'msg', ?)", name,
                  owner, time::format_rfc3339(time::now())));
    std::filesystem::create_directories(server->data_dir() / "uploads");
    std::ofstream(server->data_dir() / "uploads" / name) << "file " << name;
    return "/uploads/" + name;
  }
  int64_t count(const std::string& sql, const std::string& arg) { return **db->scalar_int(sql, arg); }

  // A gateway session; frames that arrive joined in one message are kept for the next read.
  struct Ws {
    std::unique_ptr<testutil::WsClient> c;
    std::deque<std::string> pending;
  };
  std::unique_ptr<Ws> connect(const std::string& uid) {
    auto r = testutil::ws_connect(server->port(), "/ws?token=" + token(uid) + "&p=B3");
    if (!r || r->status != 101) {
      ADD_FAILURE() << "upgrade refused";
      return nullptr;
    }
    auto ws = std::make_unique<Ws>();
    ws->c = std::move(r->client);
    if (!until(*ws, "READY")) ADD_FAILURE() << "no READY for " << uid;
    return ws;
  }
  // Frames until one with `op` arrives (bounded in count and time); the ops seen before it go to `seen`.
  static std::optional<json::object> until(Ws& ws, std::string_view op, std::chrono::milliseconds limit = testutil::kPatience,
                                           std::vector<std::string>* seen = nullptr) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 400; ++i) {
      if (ws.pending.empty()) {
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        auto frames = ws.c->read_frames(std::max(left, 1ms));
        if (!frames) return std::nullopt;
        for (auto& f : *frames) ws.pending.push_back(std::move(f));
        continue;
      }
      auto o = json::parse(ws.pending.front()).as_object();
      ws.pending.pop_front();
      if (o.at("op").as_string() == op) return o;
      if (seen) seen->emplace_back(o.at("op").as_string());
    }
    return std::nullopt;
  }
  static void send(Ws& ws, std::string_view op, const json::object& d) {
    must(ws.c->send_text(json::serialize(json::object{{"v", 1}, {"op", op}, {"d", d}})));
  }
  static void subscribe(Ws& ws, const std::string& channel_id) {
    send(ws, "SUBSCRIBE", {{"channel_id", channel_id}});
    ASSERT_TRUE(until(ws, "MSG_SYNC"));
  }

};

}  // namespace qirova::forum::testing
