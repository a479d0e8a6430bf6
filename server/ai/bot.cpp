/*
 * Keeps the assistant's user row in the database and caches its id and name in memory.
 * EnsureBotUser adopts the bot row with the lowest id or creates one; until it succeeds, BotID is
 * empty and IsBotUser matches nobody. One shared mutex guards the cache: lookups share it, while
 * EnsureBotUser and UpdateName hold it alone through their database work.
 */
#include "ai/bot.h"

#include <crypt.h>

#include <mutex>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/timeutil.h"
#include "db/record.h"

namespace qirova::ai {

// Hashes a fresh random value and drops the plain text, so the row has a valid bcrypt hash for
// which nobody knows the password.
Result<std::string> unusablePasswordHash() {
  std::string plain = crypto::uuid_v4();
  std::string rnd = crypto::random_bytes(16);
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 10, rnd.data(), int(rnd.size()), salt, sizeof salt))
    return fail("bcrypt salt failed");
  crypt_data data{};
  const char* h = crypt_r(plain.c_str(), salt, &data);
  // crypt_r may report failure as a string starting with an asterisk, not only as null.
  if (!h || h[0] == '*') return fail("bcrypt hashing failed");
  return std::string(h);
}

Result<std::string> BotManager::EnsureBotUser() {
  std::unique_lock lk(mu_);
  // The fallback name serves new rows and the log; an existing row keeps its names when none is
  // configured.
  const std::string name = username_.empty() ? "qiro-ai" : username_;
  std::optional<std::pair<std::string, std::pair<std::string, std::string>>> found;
  (void)db_.query("SELECT id, username, nickname FROM users WHERE role = 'bot' ORDER BY id LIMIT 1",
                  [&](const db::Row& r) { found = {r.text(0), {r.text(1), r.text(2)}}; });
  if (!found) {
    std::string id = crypto::uuid_v4();
    auto hash = unusablePasswordHash();
    if (!hash) return std::unexpected(hash.error());
    auto st = db_.exec("INSERT INTO users (id, username, nickname, password_hash, role, status, created_at) "
                       "VALUES (?, ?, ?, ?, 'bot', 'online', ?)",
                       id, name, name, *hash, db::time_text(time::now()));
    if (!st) return std::unexpected(st.error());
    bot_id_ = id;
    log::info("AI: Created bot user (ID: " + id + ", nickname: " + str::quoted(name) + ")");
    return id;
  }
  const auto& [id, names] = *found;
  // One statement; a name another user holds makes the store refuse it, which is ignored.
  if (!username_.empty())
    (void)db_.exec("UPDATE users SET status = 'online', username = ?, nickname = ? WHERE id = ?",
                   names.first != username_ ? username_ : names.first,
                   names.second != username_ ? username_ : names.second, id);
  else
    (void)db_.exec("UPDATE users SET status = 'online' WHERE id = ?", id);
  bot_id_ = id;
  log::info("AI: Bot user ready (ID: " + id + ", name: " + str::quoted(name) + ")");
  return id;
}

std::string BotManager::BotID() const {
  std::shared_lock lk(mu_);
  return bot_id_;
}

bool BotManager::IsBotUser(std::string_view user_id) const {
  std::shared_lock lk(mu_);
  // Without the empty check, an empty user id would match before the bot exists.
  return !bot_id_.empty() && bot_id_ == user_id;
}

std::string BotManager::Username() const {
  std::shared_lock lk(mu_);
  return username_;
}

Status BotManager::UpdateName(const std::string& name) {
  std::unique_lock lk(mu_);
  // With no bot yet this reports success, but the name is not remembered.
  if (bot_id_.empty()) return {};
  auto taken = db_.scalar_int("SELECT COUNT(*) FROM users WHERE username = ? AND id <> ?", name, bot_id_);
  if (taken && *taken && **taken > 0) return fail("username " + str::quoted(name) + " is already taken");
  auto st = db_.exec("UPDATE users SET username = ?, nickname = ? WHERE id = ?", name, name, bot_id_);
  if (!st) return fail("failed to update bot name: " + st.error().message);
  // Set only after the store accepted the change, so a failed rename leaves the cached name as it
  // was.
  username_ = name;
  log::info("AI: Bot name updated to " + str::quoted(name));
  return {};
}

}  // namespace qirova::ai
