#pragma once
// Test helper for the writer and retention tests: a fresh SQLite file with the
// whole schema in its own temporary folder (with an uploads folder beside it),
// and a log capture.
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "db/init.h"
#include "db/migrate.h"
#include "db/schema.h"
#include "db/sqlite.h"

namespace qirova::worker::fixture {

struct TempDb {
  std::filesystem::path dir;
  std::unique_ptr<db::Db> db;
  std::filesystem::path uploads() const { return dir / "uploads"; }
  ~TempDb() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

inline std::unique_ptr<TempDb> open_temp_db(const std::string& tag) {
  static std::atomic<int> counter{0};
  auto t = std::make_unique<TempDb>();
  t->dir = std::filesystem::temp_directory_path() /
           ("qirova-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(t->dir);
  std::filesystem::create_directories(t->dir / "uploads");
  auto d = db::Db::open((t->dir / "t.db").string());
  if (!d) return nullptr;
  t->db = std::move(*d);
  db::apply_pragmas(*t->db);
  if (!db::migrate_tables(*t->db, db::schema_tables())) return nullptr;
  for (const char* sql : {
           "CREATE INDEX IF NOT EXISTS idx_messages_target ON messages(target_type, target_id, id DESC)",
           "CREATE UNIQUE INDEX IF NOT EXISTS uq_messages_dedupe ON messages(author_id, client_msg_id)",
           "CREATE INDEX IF NOT EXISTS idx_uploads_filename_nocase ON uploads(filename COLLATE NOCASE)",
       }) {
    if (!t->db->exec(sql)) return nullptr;
  }
  return t;
}

// Collects the messages of the log records written while it is installed.
class LogCapture final : public log::Writer {
 public:
  static std::shared_ptr<LogCapture> install() {
    auto c = std::make_shared<LogCapture>();
    log::set_text_format(false);
    log::set_writer(c);
    return c;
  }
  void write(std::string_view line) override {
    std::lock_guard lk(mu_);
    auto v = boost::json::parse(line);
    msgs_.emplace_back(v.as_object().at("msg").as_string().c_str());
  }
  std::vector<std::string> msgs() {
    std::lock_guard lk(mu_);
    return msgs_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    msgs_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> msgs_;
};

}  // namespace qirova::worker::fixture
