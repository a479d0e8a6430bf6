#pragma once
// One SMTP submission over libcurl: implicit TLS on port "465", otherwise STARTTLS
// whenever offered, and required unless the host is a loopback address. Certificates
// are always verified (system roots plus an optional extra PEM file). With a user name:
// AUTH PLAIN, and a relay that speaks extended SMTP but offers no AUTH fails the send
// before MAIL FROM.
#include <atomic>
#include <chrono>
#include <string>

#include "common/result.h"

namespace qirova::email {

struct SmtpOptions {
  std::string ca_file;  // extra trusted roots (PEM); empty: system roots only
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{30000};
  const std::atomic<bool>* abort = nullptr;  // set: the dialogue is cut short
};

struct SmtpRequest {
  std::string host, port, user, pass, from, to;
  std::string data;  // the whole message, CRLF line ends
};

// The address is a loopback one ("localhost", 127.0.0.0/8, ::1).
bool is_loopback_host(std::string_view host);

Status smtp_send(const SmtpRequest& r, const SmtpOptions& o);

}  // namespace qirova::email
