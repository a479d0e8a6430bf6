#pragma once
// The senders of the account mails. A sender is built afresh from the e-mail
// settings for every use, so a settings change applies to the next mail.
#include <map>
#include <memory>
#include <string>

#include "common/result.h"
#include "email/smtp.h"

namespace qirova::email {

// Setting key -> value; a missing key reads as empty.
using Settings = std::map<std::string, std::string>;

// 32 random bytes as 64 lower-case hex characters.
Result<std::string> GenerateToken();

class Sender {
 public:
  virtual ~Sender() = default;
  virtual Status SendPasswordChange(const std::string& to, const std::string& token, const std::string& server_name,
                                    const std::string& icon) = 0;
  virtual Status SendPasswordReset(const std::string& to, const std::string& token, const std::string& server_name,
                                   const std::string& icon) = 0;
  virtual Status SendVerification(const std::string& to, const std::string& token, const std::string& server_name,
                                  const std::string& icon) = 0;
};

class SMTPSender : public Sender {
 public:
  std::string Host, Port, User, Pass, FromAddr, FromName, BaseURL;
  SmtpOptions options;

  Status SendPasswordChange(const std::string& to, const std::string& token, const std::string& server_name,
                            const std::string& icon) override;
  Status SendPasswordReset(const std::string& to, const std::string& token, const std::string& server_name,
                           const std::string& icon) override;
  Status SendVerification(const std::string& to, const std::string& token, const std::string& server_name,
                          const std::string& icon) override;
  Status SendTest(const std::string& to, const std::string& server_name, const std::string& icon);

 private:
  Status send(const std::string& to, const std::string& subject, const std::string& html);
};

// Without a provider nothing is sent: one log line names subject and recipient. The
// link is never written anywhere.
class ConsoleSender : public Sender {
 public:
  std::string BaseURL;
  Status SendPasswordChange(const std::string& to, const std::string& token, const std::string& server_name,
                            const std::string& icon) override;
  Status SendPasswordReset(const std::string& to, const std::string& token, const std::string& server_name,
                           const std::string& icon) override;
  Status SendVerification(const std::string& to, const std::string& token, const std::string& server_name,
                          const std::string& icon) override;
};

// Subjects of the three account mails.
std::string verification_subject(std::string_view server_name);
std::string password_change_subject(std::string_view server_name);
std::string password_reset_subject(std::string_view server_name);
// The console sender's line for one mail.
void log_console_mail(std::string_view subject, std::string_view to);

// "gmail", "resend" or "smtp" in any case.
bool IsConfigured(std::string_view provider);
std::unique_ptr<Sender> NewSenderFromSettings(const Settings& s, const SmtpOptions& o = {});
// Only an SMTP sender sends; any other fails with "email not configured: using console sender".
Status SendTestEmail(Sender& s, const std::string& to, const std::string& server_name, const std::string& icon);

}  // namespace qirova::email
