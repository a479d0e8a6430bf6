#pragma once
// Test helpers shared by the database-backed tests: a fresh temporary folder
// and the raw message-store indexes start-up adds beside the schema.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::db::testing {

// A fresh, empty folder "qirova-<tag>-<pid>-<n>" in the system temp folder.
inline std::filesystem::path fresh_dir(const std::string& tag) {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path() /
             ("qirova-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The indexes start-up creates that the message-store queries rely on.
inline Status add_message_store_indexes(Db& db) {
  for (const char* sql : {"CREATE INDEX IF NOT EXISTS idx_messages_target ON messages(target_type, target_id, id DESC)",
                          "CREATE UNIQUE INDEX IF NOT EXISTS uq_messages_dedupe ON messages(author_id, client_msg_id)",
                          "CREATE INDEX IF NOT EXISTS idx_uploads_filename_nocase ON uploads(filename COLLATE NOCASE)"})
    if (auto st = db.exec_script(sql); !st) return st;
  return {};
}

}  // namespace qirova::db::testing
