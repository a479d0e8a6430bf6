#pragma once
// Test helper for the seed, migration and model-helper tests: a fresh SQLite
// file in its own temporary folder, with the tables those tests touch.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "db/sqlite.h"

namespace qirova::db::testing {

inline std::string fresh_db_path(const std::string& tag) {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("qirova-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return (dir / "t.db").string();
}

// The subset of the schema these tests need.
inline Status create_fixture_tables(Db& d) {
  return d.exec_script(R"sql(
CREATE TABLE users (id text PRIMARY KEY, username text NOT NULL UNIQUE, password_hash text NOT NULL DEFAULT '',
  nickname text, role text DEFAULT 'member', status text DEFAULT 'offline', banned_at datetime,
  theme_mode text DEFAULT 'follow_server', theme_id text, created_at datetime);
CREATE TABLE server_settings (`key` text PRIMARY KEY, value text, updated_at datetime);
CREATE TABLE channels (id text PRIMARY KEY, name text NOT NULL, type text NOT NULL, subtype text, created_at datetime);
CREATE TABLE channel_settings (channel_id text, `key` text, value text, PRIMARY KEY (channel_id, `key`));
CREATE TABLE message_reactions (message_id integer, user_id text, emoji text, created_at datetime,
  PRIMARY KEY (message_id, user_id, emoji));
CREATE TABLE ai_tool_logs (id integer PRIMARY KEY AUTOINCREMENT, user_id text NOT NULL, tool_name text NOT NULL,
  created_at datetime);
CREATE TABLE audit_logs (id integer PRIMARY KEY AUTOINCREMENT, actor_id text NOT NULL, action text NOT NULL,
  target_type text, target_id text, details text, ip text, created_at datetime);
CREATE TABLE refresh_tokens (id text PRIMARY KEY, user_id text NOT NULL, token_hash text NOT NULL UNIQUE,
  family_id text NOT NULL, expires_at datetime NOT NULL, revoked_at datetime, created_at datetime);
CREATE TABLE email_verification_tokens (id text PRIMARY KEY, user_id text NOT NULL, token text NOT NULL UNIQUE,
  kind text NOT NULL DEFAULT 'verify', expires_at datetime NOT NULL, created_at datetime,
  pending_password_hash text NOT NULL DEFAULT '');
CREATE TABLE themes (id text PRIMARY KEY, name text NOT NULL, type text NOT NULL DEFAULT 'builtin', author_id text,
  colors text NOT NULL DEFAULT '{}', color_alphas text, fonts text, background text,
  inherit_background numeric DEFAULT false, inherit_colors numeric DEFAULT false, inherit_fonts numeric DEFAULT false,
  created_at datetime, updated_at datetime);
CREATE TABLE custom_fonts (id text PRIMARY KEY, name text NOT NULL, family text NOT NULL,
  type text NOT NULL DEFAULT 'server', category text NOT NULL DEFAULT 'sans-serif', author_id text,
  file_paths text NOT NULL DEFAULT '[]', created_at datetime);
CREATE TABLE ip_bans (ip text PRIMARY KEY, reason text, banned_by text NOT NULL, source text DEFAULT 'manual',
  expires_at datetime, created_at datetime);
)sql");
}

inline std::unique_ptr<Db> open_fixture(const std::string& tag) {
  auto d = Db::open(fresh_db_path(tag));
  if (!d) return nullptr;
  if (!create_fixture_tables(**d)) return nullptr;
  return std::move(*d);
}

}  // namespace qirova::db::testing
