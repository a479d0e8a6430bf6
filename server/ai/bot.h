#pragma once
// The assistant's own user account (role "bot"): found or created when a service is
// built, renamed when the setting changes. Nobody can sign in as it: its password is
// the bcrypt hash of a random value that is thrown away.
#include <shared_mutex>
#include <string>

#include "ai/config.h"
#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::ai {

class BotManager {
 public:
  BotManager(db::Db& db, std::string username) : db_(db), username_(std::move(username)) {}
  // The bot's id, creating the user when there is none.
  Result<std::string> EnsureBotUser();
  std::string BotID() const;
  bool IsBotUser(std::string_view user_id) const;
  // Fails with "username \"<name>\" is already taken" when another user holds the name.
  Status UpdateName(const std::string& name);
  std::string Username() const;

 private:
  db::Db& db_;
  mutable std::shared_mutex mu_;
  std::string username_;
  std::string bot_id_;
};

// bcrypt ($2b$, cost 10) of a fresh random UUID; the plain value is discarded.
Result<std::string> unusablePasswordHash();

}  // namespace qirova::ai
