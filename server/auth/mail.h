#pragma once
// The mail settings as the account flows use them: the eight e-mail keys from the
// settings table (the SMTP password opened from its sealed form), a sender built
// afresh for every mail, the server's branding, the password-change switch, and the
// hand-over of account mails to the mail queue.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "config/seal.h"
#include "db/sqlite.h"
#include "email/queue.h"
#include "email/sender.h"

namespace qirova::auth {

inline constexpr std::string_view kEmailPassKey = "email_pass";
// The eight e-mail setting keys.
const std::vector<std::string>& email_setting_keys();

struct Branding {
  std::string name;  // "Qirova" when unset
  std::string icon;
};

class Mail {
 public:
  // queue may be null: mails are then sent on the caller's thread (tests of parts).
  Mail(db::Db& db, config::SecretBox& box, email::MailQueue* queue, email::SmtpOptions opts);

  // getEmailSettings: rows found among the eight keys, email_pass opened. A failed
  // read gives an empty map.
  email::Settings settings();
  // The rows as stored (email_pass sealed), for the masked read route.
  email::Settings stored_settings();
  std::unique_ptr<email::Sender> sender();
  Branding branding();
  bool configured();
  // Reads the provider through q (inside a caller's transaction).
  static bool configured_in(db::Querier& q);
  bool password_change_verify_enabled();

  // Writes the eight keys in one transaction, sealing the password; pass is written
  // only when keep_pass is false.
  Status save_settings(const email::Settings& values, bool keep_pass);

  using SendFn = std::function<Status(email::Sender&, const Branding&)>;
  using FailFn = std::function<void(const Error&)>;
  // Builds the sender and branding now and sends on a queue thread; on_fail runs
  // there when the send fails. False when the queue refused the mail.
  bool queue_mail(std::string what, SendFn send, FailFn on_fail);

  // Start-up: import the MAIL_* variables once, then seal a stored plaintext password.
  void import_from_environment();
  void seal_stored_password();

  email::MailQueue* queue() { return queue_; }

 private:
  email::Settings read(bool open_pass);
  db::Db& db_;
  config::SecretBox& box_;
  email::MailQueue* queue_;
  email::SmtpOptions opts_;
  std::atomic<bool> unseal_logged_{false};
};

}  // namespace qirova::auth
