/*
 * Reads and writes the mail settings, builds senders from them and passes finished mail jobs to
 * the queue. Settings are fetched from the database whenever a sender is built, so a saved change
 * reaches the next mail without a restart. The SMTP password is sealed on its way into the table
 * and opened by read when a sender needs it. import_from_environment fills the table from
 * environment variables while it has no provider row, and seal_stored_password handles a password
 * stored as plaintext.
 */
#include "auth/mail.h"

#include <boost/json/value.hpp>

#include "common/encoding.h"
#include "common/log.h"
#include "config/config.h"
#include "db/schema_accounts.h"

namespace qirova::auth {

// read binds entries 0 to 7 to its eight placeholders, so adding a key means extending that query
// too; save_settings loops over the list.
const std::vector<std::string>& email_setting_keys() {
  static const std::vector<std::string> keys = {"email_provider", "email_smtp_host", "email_smtp_port",
                                                "email_user",     "email_pass",      "email_from",
                                                "email_from_name", "email_base_url"};
  return keys;
}

Mail::Mail(db::Db& db, config::SecretBox& box, email::MailQueue* queue, email::SmtpOptions opts)
    : db_(db), box_(box), queue_(queue), opts_(std::move(opts)) {
  // Hands the queue's stop signal to the SMTP options that every sender receives. Without a queue
  // the caller's own value stays.
  if (queue_) opts_.abort = queue_->stopping();
}

// With open_pass false the password comes back exactly as stored. A key without a row is absent
// from the map rather than empty.
email::Settings Mail::read(bool open_pass) {
  email::Settings out;
  auto st = db_.query(
      "SELECT key, value FROM server_settings WHERE key IN (?, ?, ?, ?, ?, ?, ?, ?)",
      [&](const db::Row& r) { out[r.text(0)] = r.text(1); }, email_setting_keys()[0], email_setting_keys()[1],
      email_setting_keys()[2], email_setting_keys()[3], email_setting_keys()[4], email_setting_keys()[5],
      email_setting_keys()[6], email_setting_keys()[7]);
  if (!st) return {};
  auto it = out.find(std::string(kEmailPassKey));
  if (open_pass && it != out.end() && !it->second.empty()) {
    // A plaintext value is only possible between an outside write and the next start.
    auto plain = box_.open_stored(kEmailPassKey, it->second);
    if (plain) {
      it->second = std::move(*plain);
    } else {
      // The exchange lets one failure through to the log for the life of this object; otherwise
      // each mail would repeat the line.
      if (!unseal_logged_.exchange(true))
        log::error("[email] stored SMTP password cannot be unsealed; enter it again");
      // An empty password replaces the sealed text, which would otherwise be offered to the SMTP
      // server as the login.
      it->second.clear();
    }
  }
  return out;
}

email::Settings Mail::settings() { return read(true); }
email::Settings Mail::stored_settings() { return read(false); }

std::unique_ptr<email::Sender> Mail::sender() { return email::NewSenderFromSettings(settings(), opts_); }

Branding Mail::branding() {
  Branding b;
  auto name = db::get_server_setting(db_, "server_name");
  // A failed read, a missing row and an empty value all fall back to the default name.
  b.name = name && *name && !(*name)->empty() ? **name : "Qirova";
  auto icon = db::get_server_setting(db_, "server_icon");
  if (icon && *icon) b.icon = **icon;
  return b;
}

// A failed read or a missing row counts as not configured.
bool Mail::configured_in(db::Querier& q) {
  auto p = db::get_server_setting(q, "email_provider");
  return p && *p && email::IsConfigured(**p);
}

bool Mail::configured() { return configured_in(db_); }

bool Mail::password_change_verify_enabled() {
  auto v = db::get_server_setting(db_, "password_change_verification");
  // Case is ignored, so "TRUE" switches it on; other values such as "1" leave it off.
  return v && *v && str::lower(**v) == "true";
}

// A key missing from values is written as an empty string, so callers must pass the full set
// rather than just the changes.
Status Mail::save_settings(const email::Settings& values, bool keep_pass) {
  std::string sealed;
  if (!keep_pass) {
    auto it = values.find(std::string(kEmailPassKey));
    std::string plain = it == values.end() ? std::string() : it->second;
    // Sealing comes before the transaction, so a failure here leaves all stored settings
    // untouched.
    auto s = box_.seal(kEmailPassKey, plain);
    if (!s) return fail(s.error());
    sealed = std::move(*s);
  }
  return db_.transaction([&](db::Tx& tx) -> Status {
    for (const auto& key : email_setting_keys()) {
      std::string v;
      if (key == kEmailPassKey) {
        if (keep_pass) continue;
        v = sealed;
      } else if (auto it = values.find(key); it != values.end()) {
        v = it->second;
      }
      if (auto st = db::put_server_setting(tx, key, v); !st) return st;
    }
    return {};
  });
}

bool Mail::queue_mail(std::string what, SendFn send, FailFn on_fail) {
  // Sender and branding are fixed on the caller's thread, so a settings change made while the job
  // waits doesn't affect it. The sender is shared because std::function needs a copyable callable.
  std::shared_ptr<email::Sender> s = sender();
  Branding b = branding();
  auto job = [s, b, send = std::move(send), on_fail = std::move(on_fail)] {
    Status st = send(*s, b);
    if (!st && on_fail) on_fail(st.error());
  };
  if (!queue_) {
    job();
    // True here means the job ran; a failed send is reported through on_fail alone.
    return true;
  }
  return queue_->Enqueue(std::move(what), std::move(job));
}

void Mail::import_from_environment() {
  if (config::env_value("MAIL_PROVIDER").empty()) return;
  auto n = db_.scalar_int("SELECT COUNT(*) FROM server_settings WHERE key = 'email_provider'");
  // An existing provider row, even an empty one, ends the import, so the environment can't
  // overwrite settings saved later.
  if (n && n->value_or(0) > 0) return;
  static const std::pair<const char*, const char*> pairs[] = {
      {"MAIL_PROVIDER", "email_provider"}, {"SMTP_HOST", "email_smtp_host"},   {"SMTP_PORT", "email_smtp_port"},
      {"MAIL_USER", "email_user"},         {"MAIL_PASS", "email_pass"},        {"MAIL_FROM", "email_from"},
      {"MAIL_FROM_NAME", "email_from_name"}, {"BASE_URL", "email_base_url"}};
  for (auto [var, key] : pairs) {
    std::string v = config::env_value(var);
    if (v.empty()) continue;
    if (key == kEmailPassKey) {
      auto s = box_.seal(kEmailPassKey, v);
      if (!s) {
        log::error("[email] cannot seal the SMTP password; it was not imported", {{"err", boost::json::value(s.error().message)}});
        // The password alone is skipped; the remaining variables are still imported.
        continue;
      }
      v = std::move(*s);
    }
    (void)db::put_server_setting(db_, key, v);
  }
  log::info("[email] migrated .env email config to database");
}

void Mail::seal_stored_password() {
  auto r = db::seal_setting_in_place(db_, kEmailPassKey, [&](std::string_view plain) { return box_.seal(kEmailPassKey, plain); });
  if (r == db::SealInPlace::Sealed) log::info("[email] sealed the stored SMTP password");
  else if (r != db::SealInPlace::Nothing) log::error("[email] cannot seal the stored SMTP password");
}

}  // namespace qirova::auth
