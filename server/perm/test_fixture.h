#pragma once
// Test helper: a fresh SQLite file with the tables the permission checks read,
// bound as the permission database.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "db/sqlite.h"
#include "perm/perm.h"

namespace qirova::perm::testing {

inline std::unique_ptr<db::Db> open_fixture(const std::string& tag) {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("qirova-perm-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto d = db::Db::open((dir / "t.db").string());
  if (!d) return nullptr;
  auto st = (*d)->exec_script(R"sql(
CREATE TABLE users (id text PRIMARY KEY, username text NOT NULL UNIQUE, role text DEFAULT 'member', banned_at datetime);
CREATE TABLE user_groups (id text PRIMARY KEY, name text NOT NULL, type text NOT NULL DEFAULT 'custom');
CREATE TABLE user_group_members (group_id text, user_id text, PRIMARY KEY (group_id, user_id));
CREATE TABLE permission_grants (id text PRIMARY KEY, permission text NOT NULL, subject_type text NOT NULL,
  subject_id text NOT NULL, scope_type text NOT NULL DEFAULT 'server', scope_id text, created_by text, created_at datetime);
CREATE TABLE channel_groups (id text PRIMARY KEY, name text NOT NULL, is_private integer DEFAULT 0, parent_id text);
CREATE TABLE channel_group_members (group_id text, user_id text, role text NOT NULL, PRIMARY KEY (group_id, user_id));
CREATE TABLE channels (id text PRIMARY KEY, name text NOT NULL, type text NOT NULL DEFAULT 'text', group_id text,
  is_private integer DEFAULT 0);
CREATE TABLE channel_members (channel_id text, user_id text, role text NOT NULL, PRIMARY KEY (channel_id, user_id));
CREATE TABLE channel_settings (channel_id text, `key` text, value text, PRIMARY KEY (channel_id, `key`));
CREATE TABLE channel_user_groups (channel_id text, user_group_id text, PRIMARY KEY (channel_id, user_group_id));
CREATE TABLE channel_group_user_groups (channel_group_id text, user_group_id text,
  PRIMARY KEY (channel_group_id, user_group_id));
CREATE TABLE wh_ip_publishers (channel_id text, user_id text, PRIMARY KEY (channel_id, user_id));
CREATE TABLE wh_ip_publisher_groups (channel_id text, user_group_id text, PRIMARY KEY (channel_id, user_group_id));
CREATE TABLE terminal_users (user_id text PRIMARY KEY);
CREATE TABLE terminal_user_groups (user_group_id text PRIMARY KEY);
INSERT INTO user_groups (id, name, type) VALUES ('system_owners', 'Owners', 'system'), ('system_admins', 'Admins', 'system');
INSERT INTO permission_grants (id, permission, subject_type, subject_id, scope_type, scope_id, created_by)
  VALUES ('g-seed', 'administrator', 'user_group', 'system_admins', 'server', '', 'system');
)sql");
  if (!st) return nullptr;
  return std::move(*d);
}

// Binds a fixture database for one test and drops the cache around it.
struct Bound {
  std::unique_ptr<db::Db> d;
  explicit Bound(const std::string& tag) : d(open_fixture(tag)) {
    BindDatabase(d.get());
    Flush();
  }
  ~Bound() {
    BindDatabase(nullptr);
    Flush();
  }
  db::Db& operator*() { return *d; }
  db::Db* operator->() { return d.get(); }
};

}  // namespace qirova::perm::testing
