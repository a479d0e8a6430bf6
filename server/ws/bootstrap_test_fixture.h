/*
 * Prepares everything a gateway test needs without opening a network connection. The constructor
 * starts a hub on the test database and a small message cache, and the record shortcuts insert
 * rows straight into that database, without going through the hub. session() registers a session
 * with the hub, and taken() then turns the frames waiting on it into JSON objects that a test can
 * inspect. A failed insert throws, so a test never continues on half-built data.
 */
#pragma once
// Test helper for the bootstrap and subscription tests: a fresh database with the
// real schema bound as the permission database, a running hub over it, record
// shortcuts and a reader of the frames queued on a session.
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/message_cache.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "db/schema_channels.h"
#include "db/schema_media.h"
#include "perm/perm.h"
#include "perm/test_fixture.h"
#include "ws/hub.h"
#include "ws/session.h"

namespace qirova::ws::testing {

namespace json = boost::json;

struct Fixture {
  // Declaration order matters: members are destroyed in reverse, so the hub goes before the cache
  // and database whose pointers it was given.
  perm::testing::Bound db;
  std::unique_ptr<cache::MessageCache> cache;
  std::unique_ptr<Hub> hub;

  explicit Fixture(const std::string& tag, int cache_per_channel = 200)
      : db(tag), cache(std::make_unique<cache::MessageCache>(16, cache_per_channel)) {
    HubDeps deps;
    deps.db = db.d.get();
    deps.cache = cache.get();
    deps.handler_threads = 2;
    deps.io_threads = 1;
    hub = std::make_unique<Hub>(std::move(deps));
    hub->Start();
  }
  // Stopping in the destructor body means the hub is stopped while the cache and database still
  // exist.
  ~Fixture() { hub->Stop(); }

  db::Db& d() { return *db; }

  void user(const std::string& id, const std::string& role = "member") {
    db::User u;
    u.id = id;
    u.username = "name-" + id;
    u.nickname = "nick-" + id;
    u.email = id + "@example.test";
    u.password_hash = "x";
    u.role = role;
    u.status = "offline";
    must(db::insert(d(), u));
  }
  void channel(const std::string& id, int64_t position, int64_t is_private = 0, const std::string& type = "text",
               const std::string& group_id = "") {
    db::Channel c;
    c.id = id;
    c.name = "chan-" + id;
    c.type = type;
    c.position = position;
    c.is_private = is_private;
    c.group_id = group_id;
    c.created_by = "nobody";
    must(db::insert(d(), c));
  }
  // The creator is the fixed text "nobody", so no test user is recorded as owner of the row.
  void group(const std::string& id, int64_t is_private) {
    db::ChannelGroup g;
    g.id = id;
    g.name = "group-" + id;
    g.is_private = is_private;
    g.created_by = "nobody";
    must(db::insert(d(), g));
  }
  void member(const std::string& channel_id, const std::string& user_id) {
    db::ChannelMember m;
    m.channel_id = channel_id;
    m.user_id = user_id;
    m.role = "member";
    must(db::insert(d(), m));
  }
  void userGroup(const std::string& id, const std::string& name) {
    db::UserGroup g;
    g.id = id;
    g.name = name;
    g.type = "custom";
    g.created_by = "nobody";
    must(db::insert(d(), g));
  }
  void userGroupMember(const std::string& group_id, const std::string& user_id) {
    db::UserGroupMember m;
    m.group_id = group_id;
    m.user_id = user_id;
    must(db::insert(d(), m));
  }
  // Returns the id read back from the record after the insert, which can be passed to read() as
  // the last read message. With deleted set, the row is still inserted and only carries a deletion
  // time.
  int64_t message(const std::string& target, const std::string& author, const std::string& content = "hi",
                  const std::string& mentions = "", bool deleted = false, const std::string& target_type = "channel") {
    db::Message m;
    m.target_type = target_type;
    m.target_id = target;
    m.author_id = author;
    // The counter gives each message of one fixture its own client id: "c-1", then "c-2".
    m.client_msg_id = "c-" + std::to_string(++seq_);
    m.content = content;
    m.mentions = mentions;
    if (deleted) m.deleted_at = time::now();
    must(db::insert(d(), m));
    return m.id;
  }
  void read(const std::string& target, const std::string& user_id, int64_t last) {
    db::ChannelRead r;
    r.channel_id = target;
    r.user_id = user_id;
    r.last_read_message_id = last;
    must(db::insert(d(), r));
  }

  // A registered session without a connection.
  SessionPtr session(const std::string& user_id) {
    // Waits up to five seconds for the registration, so that a test does not normally race with
    // the hub.
    auto s = Session::Create({.user_id = user_id, .hub = hub.get()});
    hub->Register(s);
    s->waitRegistered(std::chrono::seconds(5));
    return s;
  }

  // Accepts a result type that tests as a bool and has error().message; a failure becomes an
  // exception carrying that message.
  template <class R>
  static void must(const R& r) {
    if (!r) throw std::runtime_error(r.error().message);
  }

 private:
  int seq_ = 0;
};

// The frames queued on the session so far, parsed; only those with `op` when given.
inline std::vector<json::object> taken(Session& s, std::string_view op = {}) {
  std::vector<Frame> raw;
  s.TakeQueued(raw);
  std::vector<json::object> out;
  for (auto& f : raw) {
    auto v = json::parse(*f).as_object();
    // Without a filter, a frame lacking "op" is accepted too; with one, at() throws for such a
    // frame.
    if (op.empty() || v.at("op").as_string() == op) out.push_back(std::move(v));
  }
  return out;
}

// Boost.JSON keeps parsed keys in the order of the text, so the result can also be used to check
// field order.
inline std::vector<std::string> keysOf(const json::object& o) {
  std::vector<std::string> k;
  for (auto& kv : o) k.emplace_back(kv.key());
  return k;
}

// Throws when the value is not an array or an element is not a string, instead of skipping it.
inline std::vector<std::string> strings(const json::value& v) {
  std::vector<std::string> out;
  for (auto& e : v.as_array()) out.emplace_back(e.as_string());
  return out;
}

}  // namespace qirova::ws::testing
