/*
 * Builds the account mails and hands them to SMTP, or logs just their subject and recipient when
 * no provider is set. NewSenderFromSettings picks the implementation and fills its fields. The
 * SMTP methods pair a subject with a rendered page and pass both to send(), which builds the whole
 * message before it calls smtp_send. The account mails take their subjects from shared helpers, so
 * both senders name a mail alike.
 */
#include "email/sender.h"

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/log.h"
#include "email/message.h"
#include "email/templates.h"

namespace qirova::email {
namespace {

// A missing key reads as empty, so the fallbacks below treat absent and empty settings alike.
std::string get(const Settings& s, const std::string& k) {
  auto it = s.find(k);
  return it == s.end() ? std::string() : it->second;
}

std::string link(std::string_view base, std::string_view path, std::string_view token) {
  return std::string(base) + std::string(path) + std::string(token);
}

}  // namespace

// 32 random bytes give 64 hex characters, which need no escaping in the links' query strings.
Result<std::string> GenerateToken() { return enc::hex(crypto::random_bytes(32)); }

std::string verification_subject(std::string_view n) { return "Verify your " + std::string(n) + " account"; }
std::string password_change_subject(std::string_view n) { return std::string(n) + " \u2014 Confirm password change"; }
std::string password_reset_subject(std::string_view n) { return std::string(n) + " \u2014 Reset your password"; }

// Controls are blanked so that a line break in a name or address cannot start a log line of its
// own.
void log_console_mail(std::string_view subject, std::string_view to) {
  log::info("[email] CONSOLE MODE \u2014 not sent (no mail provider): \"" + strip_controls(subject) + "\" to " +
            strip_controls(to));
}

Status SMTPSender::send(const std::string& to, const std::string& subject, const std::string& html) {
  // An invalid address ends the send here, before smtp_send is called. The same FromAddr and
  // recipient go into the headers and the SMTP request, so the two agree.
  auto msg = build_message(Message{FromName, FromAddr, to, subject, html}, std::chrono::system_clock::now());
  if (!msg) return fail(msg.error());
  return smtp_send(SmtpRequest{Host, Port, User, Pass, FromAddr, to, std::move(*msg)}, options);
}

Status SMTPSender::SendVerification(const std::string& to, const std::string& token, const std::string& name,
                                    const std::string& icon) {
  return send(to, verification_subject(name),
              renderVerificationEmail(link(BaseURL, "/verify-email?token=", token), name, icon));
}
Status SMTPSender::SendPasswordChange(const std::string& to, const std::string& token, const std::string& name,
                                      const std::string& icon) {
  return send(to, password_change_subject(name),
              renderPasswordChangeEmail(link(BaseURL, "/verify-password-change?token=", token), name, icon));
}
Status SMTPSender::SendPasswordReset(const std::string& to, const std::string& token, const std::string& name,
                                     const std::string& icon) {
  return send(to, password_reset_subject(name),
              renderPasswordResetEmail(link(BaseURL, "/reset-password?token=", token), name, icon));
}
Status SMTPSender::SendTest(const std::string& to, const std::string& name, const std::string& icon) {
  return send(to, "Test Email from " + name, renderTestEmail(name, icon));
}

// The token parameter stays unnamed and the log line carries no link, so the token does not reach
// the log.
Status ConsoleSender::SendVerification(const std::string& to, const std::string&, const std::string& name,
                                       const std::string&) {
  log_console_mail(verification_subject(name), to);
  return {};
}
Status ConsoleSender::SendPasswordChange(const std::string& to, const std::string&, const std::string& name,
                                         const std::string&) {
  log_console_mail(password_change_subject(name), to);
  return {};
}
Status ConsoleSender::SendPasswordReset(const std::string& to, const std::string&, const std::string& name,
                                        const std::string&) {
  log_console_mail(password_reset_subject(name), to);
  return {};
}

bool IsConfigured(std::string_view provider) {
  // Case is evened out but blanks are not: "GMail" matches, while " gmail" does not and leads to
  // the console sender.
  std::string p = str::lower(provider);
  return p == "gmail" || p == "resend" || p == "smtp";
}

std::unique_ptr<Sender> NewSenderFromSettings(const Settings& s, const SmtpOptions& o) {
  const std::string provider = str::lower(get(s, "email_provider"));
  if (!IsConfigured(provider)) {
    auto c = std::make_unique<ConsoleSender>();
    c->BaseURL = get(s, "email_base_url");
    return c;
  }
  auto m = std::make_unique<SMTPSender>();
  m->User = get(s, "email_user");
  if (provider == "gmail") {
    m->Host = "smtp.gmail.com";
    m->Port = "587";
  } else if (provider == "resend") {
    m->Host = "smtp.resend.com";
    m->Port = "465";
    // Replaces the email_user read above; the setting itself remains the fallback for FromAddr.
    m->User = "resend";
  } else {
    m->Host = get(s, "email_smtp_host");
    m->Port = get(s, "email_smtp_port");
    if (m->Port.empty()) m->Port = "587";
  }
  m->Pass = get(s, "email_pass");
  m->FromAddr = get(s, "email_from");
  // Reads the setting rather than m->User, which for resend holds the fixed login name and is no
  // address.
  if (m->FromAddr.empty()) m->FromAddr = get(s, "email_user");
  m->FromName = get(s, "email_from_name");
  if (m->FromName.empty()) m->FromName = "Qirova";
  m->BaseURL = get(s, "email_base_url");
  m->options = o;
  return m;
}

Status SendTestEmail(Sender& s, const std::string& to, const std::string& name, const std::string& icon) {
  // The console sender reports success without sending, so a test through it has to fail here; the
  // cast tells the two apart.
  auto* smtp = dynamic_cast<SMTPSender*>(&s);
  if (!smtp) return fail("email not configured: using console sender");
  return smtp->SendTest(to, name, icon);
}

}  // namespace qirova::email
