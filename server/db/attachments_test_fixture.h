#pragma once
// Test fixture for the message-store tests: a fresh SQLite file with the real
// schema (descriptor migration and the raw indexes start-up adds), an uploads
// directory beside it, and small helpers to put rows in place.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "db/relations_testing.h"
#include "db/migrate.h"
#include "db/schema.h"
#include "db/sqlite.h"
#include "db/test_fixture.h"

namespace qirova::db::testing {

struct StoreFixture {
  std::filesystem::path dir;
  std::filesystem::path uploads;
  std::unique_ptr<Db> db;

  explicit StoreFixture(const std::string& tag) {
    dir = fresh_dir(tag);
    uploads = dir / "uploads";
    std::filesystem::create_directories(uploads);
    auto d = Db::open((dir / "t.db").string());
    if (!d) throw std::runtime_error(d.error().message);
    db = std::move(*d);
    (void)db->exec_script("PRAGMA journal_mode=WAL");
    (void)db->exec_script("PRAGMA synchronous=OFF");
    if (auto st = migrate_tables(*db, schema_tables()); !st) throw std::runtime_error(st.error().message);
    // Its rows name authors and targets that are not stored; relations are tested on their own.
    if (auto st = testing::drop_relations(*db); !st) throw std::runtime_error(st.error().message);
    if (auto st = add_message_store_indexes(*db); !st) throw std::runtime_error(st.error().message);
  }
  ~StoreFixture() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A message row; returns its id.
  int64_t message(const std::string& target_type, const std::string& target_id, const std::string& author,
                  const std::string& attachment_url = "", int pinned = 0) {
    static std::atomic<int> n{0};
    auto r = db->exec(
        "INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, attachment_url, is_pinned, "
        "created_at) VALUES (?, ?, ?, ?, 'hi', ?, ?, '2026-01-02 03:04:05+00:00')",
        target_type, target_id, author, "c" + std::to_string(n++), attachment_url, pinned);
    if (!r) throw std::runtime_error(r.error().message);
    return db->last_insert_id();
  }
  // An attachment row of a message.
  void attachment(int64_t message_id, int position, const std::string& url, const std::string& thumb = "",
                  const std::string& preview = "", bool evicted = false) {
    auto r = db->exec(
        "INSERT INTO message_attachments (message_id, position, url, thumbnail_url, preview_url, evicted_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        message_id, position, url, thumb, preview,
        evicted ? std::optional<std::string>("2026-01-01 00:00:00+00:00") : std::nullopt);
    if (!r) throw std::runtime_error(r.error().message);
  }
  void upload(const std::string& name, const std::string& uploader, const std::string& prefix,
              std::optional<int64_t> claimed_by = std::nullopt) {
    auto r = db->exec("INSERT INTO uploads (filename, uploader_id, prefix, created_at, claimed_by) VALUES (?, ?, ?, "
                      "'2026-01-01 00:00:00+00:00', ?)",
                      name, uploader, prefix, claimed_by);
    if (!r) throw std::runtime_error(r.error().message);
  }
  void file(const std::string& name) { std::ofstream(uploads / name) << "x"; }
  bool has_file(const std::string& name) const { return std::filesystem::exists(uploads / name); }
  int64_t count(const std::string& sql) {
    auto n = db->scalar_int(sql);
    return n && *n ? **n : -1;
  }
};

}  // namespace qirova::db::testing
