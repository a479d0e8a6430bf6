#include "email/smtp.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>

#include "common/encoding.h"
#include "curlrt/curlrt.h"
#include "email/message.h"

namespace qirova::email {
namespace {

bool valid_host(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h)
    if (!(std::isalnum((unsigned char)c) || c == '.' || c == '-' || c == ':')) return false;
  return true;
}

bool valid_port(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p)
    if (c < '0' || c > '9') return false;
  int v = std::stoi(std::string(p));
  return v > 0 && v < 65536;
}

struct Upload {
  std::string_view data;
  size_t pos = 0;
};

size_t read_cb(char* buf, size_t size, size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  size_t len = std::min(size * n, u->data.size() - u->pos);
  std::memcpy(buf, u->data.data() + u->pos, len);
  u->pos += len;
  return len;
}

int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* abort = static_cast<const std::atomic<bool>*>(user);
  return abort && abort->load() ? 1 : 0;
}

// Sockets are close-on-exec, so a child the server starts never holds a mail connection.
curl_socket_t open_socket_cb(void*, curlsocktype, struct curl_sockaddr* a) {
  return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

CURLcode ssl_ctx_cb(CURL*, void* ctx, void* user) {
  auto* file = static_cast<const std::string*>(user);
  if (file->empty()) return CURLE_OK;
  // Adds to the store that already holds the system roots.
  if (SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(ctx), file->c_str(), nullptr) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// What the relay said about itself, read from curl's protocol trace: whether the last
// greeting was an accepted EHLO and whether that answer offered AUTH. Only command
// words and EHLO answer lines are looked at; nothing of the trace is kept or logged.
struct Capabilities {
  bool in_ehlo = false;  // the last command sent was EHLO
  bool esmtp = false;
  bool auth = false;
  bool refused = false;  // the transfer was stopped for want of AUTH
};

std::string first_word_upper(std::string_view line) {
  std::string w;
  for (char c : line) {
    if (c == ' ' || c == '\r' || c == '\n' || w.size() >= 16) break;
    w += char(std::toupper(static_cast<unsigned char>(c)));
  }
  return w;
}

void note_reply_line(Capabilities& cap, std::string_view line) {
  if (!cap.in_ehlo || line.size() < 4 || !line.starts_with("250") || (line[3] != '-' && line[3] != ' ')) return;
  cap.esmtp = true;
  std::string kw = first_word_upper(line.substr(4));
  // "AUTH PLAIN LOGIN", and the old "AUTH=PLAIN" form.
  if (kw == "AUTH" || kw.starts_with("AUTH=")) cap.auth = true;
}

int trace_cb(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* cap = static_cast<Capabilities*>(user);
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    std::string cmd = first_word_upper(text);
    cap->in_ehlo = cmd == "EHLO";
    if (cmd == "EHLO" || cmd == "HELO") cap->esmtp = cap->auth = false;
  } else if (type == CURLINFO_HEADER_IN) {
    while (!text.empty()) {
      size_t nl = text.find('\n');
      note_reply_line(*cap, text.substr(0, nl));
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
  }
  return 0;
}

// Runs once the greeting (and STARTTLS, and AUTH when offered) is over, before MAIL
// FROM: a relay that speaks extended SMTP but offered no AUTH would take the mail
// without the configured login, so the send stops here.
int prereq_cb(void* user, char*, char*, int, int) {
  auto* cap = static_cast<Capabilities*>(user);
  if (cap->esmtp && !cap->auth) {
    cap->refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (str::lower(host) == "localhost") return true;
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

Status smtp_send(const SmtpRequest& r, const SmtpOptions& o) {
  if (!valid_address(r.from)) return fail("SMTP mail: invalid sender address");
  if (!valid_address(r.to)) return fail("SMTP rcpt: invalid recipient address");
  if (!valid_host(r.host)) return fail("SMTP: invalid host");
  if (!valid_port(r.port)) return fail("SMTP: invalid port");
  auto curl = curlrt::get();
  if (!curl) return fail("SMTP client: " + curl.error().message);
  const curlrt::Api& api = **curl;
  curlrt::EasyPtr easy = curlrt::new_easy(api);
  if (!easy) return fail("SMTP client: cannot create a handle");
  CURL* h = easy.get();
  const bool implicit_tls = r.port == "465";
  std::string host = r.host.find(':') != std::string::npos ? "[" + r.host + "]" : r.host;
  std::string url = std::string(implicit_tls ? "smtps://" : "smtp://") + host + ":" + r.port;
  std::string from = "<" + r.from + ">", to = "<" + r.to + ">";
  curlrt::SlistPtr rcpt(api.slist_append(nullptr, to.c_str()), curlrt::SlistFree{&api});
  Upload up{r.data};
  Capabilities cap;
  char errbuf[CURL_ERROR_SIZE] = {0};

  api.setopt(h, CURLOPT_URL, url.c_str());
  api.setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  api.setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  api.setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(o.connect_timeout.count()));
  api.setopt(h, CURLOPT_TIMEOUT_MS, long(o.total_timeout.count()));
  api.setopt(h, CURLOPT_USE_SSL, long(is_loopback_host(r.host) ? CURLUSESSL_TRY : CURLUSESSL_ALL));
  api.setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api.setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  api.setopt(h, CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_cb);
  api.setopt(h, CURLOPT_SSL_CTX_DATA, &o.ca_file);
  api.setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket_cb);
  if (!r.user.empty()) {
    api.setopt(h, CURLOPT_USERNAME, r.user.c_str());
    api.setopt(h, CURLOPT_PASSWORD, r.pass.c_str());
    api.setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    api.setopt(h, CURLOPT_VERBOSE, 1L);  // feeds trace_cb; nothing is printed
    api.setopt(h, CURLOPT_DEBUGFUNCTION, trace_cb);
    api.setopt(h, CURLOPT_DEBUGDATA, &cap);
    api.setopt(h, CURLOPT_PREREQFUNCTION, prereq_cb);
    api.setopt(h, CURLOPT_PREREQDATA, &cap);
  }
  api.setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  api.setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  api.setopt(h, CURLOPT_UPLOAD, 1L);
  api.setopt(h, CURLOPT_READFUNCTION, read_cb);
  api.setopt(h, CURLOPT_READDATA, &up);
  api.setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(r.data.size()));
  if (o.abort) {
    api.setopt(h, CURLOPT_NOPROGRESS, 0L);
    api.setopt(h, CURLOPT_XFERINFOFUNCTION, progress_cb);
    api.setopt(h, CURLOPT_XFERINFODATA, o.abort);
  }
  CURLcode rc = api.easy_perform(h);
  if (cap.refused) return fail("SMTP auth: the server offers no authentication");
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : api.easy_strerror(rc);
    return fail("SMTP: " + why);
  }
  return {};
}

}  // namespace qirova::email
