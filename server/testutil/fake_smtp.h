#pragma once
// A real SMTP peer on 127.0.0.1 for tests: Debian's aiosmtpd run by the system's
// Python 3, with STARTTLS under a certificate from a throw-away test CA and AUTH PLAIN.
// Every accepted mail is recorded with the login that sent it. The "silent" mode
// accepts connections and never greets; "no auth" offers STARTTLS but no AUTH.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "testutil/process.h"
#include "testutil/wait.h"

namespace qirova::testutil {

struct ReceivedMail {
  std::string login, password;  // AUTH PLAIN credentials of the session ("" without AUTH)
  bool tls = false;             // the session ran over STARTTLS
  std::string mail_from;
  std::vector<std::string> rcpt;
  std::string data;  // the message as received (headers, blank line, body)

  // A header's raw value (first occurrence, unfolded); "" when absent.
  std::string header(std::string_view name) const;
  // The header decoded from RFC 2047 words to UTF-8.
  std::string decoded_header(std::string_view name) const;
  // The body, base64-decoded when the message says so.
  std::string body() const;
};

class FakeSmtp {
 public:
  enum class Mode { Normal, Silent, NoAuth };
  // `same_certs`: serve the certificate of that fake (so clients trusting its CA trust this one).
  static Result<std::unique_ptr<FakeSmtp>> start(Mode mode = Mode::Normal, const FakeSmtp* same_certs = nullptr);

  int port() const { return port_; }
  std::string ca_file() const { return (dir_->path() / "ca.pem").string(); }
  std::vector<ReceivedMail> mails() const;
  // Waits until at least n mails arrived; false on timeout.
  bool wait_mails(size_t n, std::chrono::milliseconds timeout = kPatience) const;

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

// The 64-hex token after "token=" in a text; "" when none.
std::string link_token(std::string_view text);

}  // namespace qirova::testutil
