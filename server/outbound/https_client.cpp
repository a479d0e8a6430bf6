/*
 * Runs an HTTP request through libcurl and follows redirects itself, hop by hop. perform loops
 * over perform_one, which sets up a new handle for one request; the callbacks collect head and
 * body in a shared Transfer, and transfer_outcome turns curl's result into an answer or an error.
 * A callback that stops a transfer records its reason in stop_code first, since curl reports just
 * a general failure. With a dial policy, a socket is opened only after check_dial agrees. The
 * extra loopback roots are process-wide and swapped as a whole.
 */
#include "outbound/https_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/log.h"
#include "curlrt/curlrt.h"

namespace qirova::outbound {
namespace {

using Clock = std::chrono::steady_clock;

// The extra loopback roots, replaced whole; readers copy the pointer.
struct CaSet {
  // Each entry owns one reference, which the destructor drops. A certificate shared with another
  // set needs X509_up_ref first.
  std::vector<X509*> certs;
  ~CaSet() {
    for (X509* c : certs) X509_free(c);
  }
};
// Guards the pointer, not the certificates: a published set is not changed any more, so readers
// use it without the lock.
std::shared_mutex g_ca_mu;
std::shared_ptr<const CaSet> g_ca;

// Every certificate of a PEM text; none is an error.
Result<std::shared_ptr<CaSet>> parse_roots(std::string_view pem) {
  auto set = std::make_shared<CaSet>();
  // The BIO reads straight from the memory of pem, without a copy.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  if (!bio) return fail("cannot read certificates");
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) set->certs.push_back(c);
  // The loop ends on a failed read, which leaves an entry in OpenSSL's per-thread error queue.
  // Left there, it could be taken for the error of a later TLS call.
  ERR_clear_error();
  if (set->certs.empty()) return fail("no certificate in the file");
  return set;
}

std::shared_ptr<const CaSet> loopback_ca() {
  std::shared_lock lk(g_ca_mu);
  return g_ca;
}

// The cast matters: std::tolower is undefined for negative values, which bytes above 127 can be as
// plain char.
std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = char(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Other 3xx answers, such as 304, go to the caller as they are.
bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// State of one libcurl transfer (one request of a redirect chain).
struct Transfer {
  const curlrt::Api* curl = nullptr;
  const Request* req = nullptr;
  bool follow = false;  // redirects go through the check
  // started and last_data begin anew with each request of a chain; deadline is set once and covers
  // the whole chain.
  Clock::time_point started, deadline, last_data;
  bool has_deadline = false;
  // Head being read.
  int status = 0;
  // -1 when the header is absent or not a plain number.
  int64_t content_length = -1;
  std::string location;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> kept;
  size_t header_bytes = 0;
  bool head_done = false;
  bool redirecting = false;  // this answer is a redirect to follow: drop its body
  bool body_started = false;
  // Why a callback stopped the transfer.
  const char* stop_code = nullptr;
  // The body goes straight in here. The head stays in this struct until perform knows that the
  // answer is the last one.
  Response* out = nullptr;
};

// curl calls this once per header line. Returning anything but the line's size makes it abort the
// transfer, so the refusals return 0 after setting stop_code.
size_t on_header(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  std::string_view l = trim(line);
  t->header_bytes += line.size();
  if (t->req->max_header_bytes && t->header_bytes > t->req->max_header_bytes) {
    t->stop_code = "header_too_large";
    return 0;
  }
  // One transfer can bring several heads, such as a 103 before the 200. A new status line drops
  // what the earlier head left and restarts the size count.
  if (l.starts_with("HTTP/")) {
    t->status = 0;
    t->content_length = -1;
    t->location.clear();
    t->content_type.clear();
    t->kept.clear();
    t->header_bytes = line.size();
    t->head_done = false;
    auto sp = l.find(' ');
    // "HTTP/1.1 204 No Content" and "HTTP/2 204" both give 204; a text that is not a number gives
    // 0.
    if (sp != std::string_view::npos) t->status = std::atoi(std::string(l.substr(sp + 1, 3)).c_str());
    return line.size();
  }
  if (l.empty()) {
    // head_done stays false, so the header time-out keeps running until the real answer's head.
    if (t->status >= 100 && t->status < 200) return line.size();  // interim answer
    t->head_done = true;
    // A redirect without a Location has nowhere to go and is treated as a normal answer. on_head
    // is not called for a redirect that will be followed.
    t->redirecting = t->follow && is_redirect(t->status) && !t->location.empty();
    if (!t->redirecting && t->req->on_head) {
      if (!t->req->on_head(Head{t->status, t->content_length, t->content_type})) {
        t->stop_code = "aborted";
        return 0;
      }
    }
    return line.size();
  }
  auto colon = l.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string name = lower(trim(l.substr(0, colon)));
  std::string_view value = trim(l.substr(colon + 1));
  if (name == "content-length") {
    int64_t v = 0;
    bool ok = !value.empty();
    for (char c : value) {
      // The limit is tested before the multiplication: v is then at most (INT64_MAX - 9) / 10, so
      // v * 10 + 9 still fits.
      if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) { ok = false; break; }
      v = v * 10 + (c - '0');
    }
    t->content_length = ok ? v : -1;
  } else if (name == "location") {
    t->location = std::string(value);
  } else if (name == "content-type") {
    t->content_type = std::string(value);
  }
  const auto& keep = t->req->keep_headers;
  // The name is in lower case by now, so entries of keep_headers match only if written in lower
  // case. A repeated header is kept once per line, in order of arrival.
  if (std::find(keep.begin(), keep.end(), name) != keep.end()) t->kept.emplace_back(name, std::string(value));
  return line.size();
}

size_t on_body(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  t->last_data = Clock::now();
  t->body_started = true;
  // Reporting the bytes as taken lets the transfer end normally while the redirect's body is
  // dropped.
  if (t->redirecting) return len;
  // With on_data nothing is stored, so max_body does not apply; the callback ends the stream by
  // returning false.
  if (t->req->on_data) {
    if (!t->req->on_data(data, len)) {
      t->stop_code = "aborted";
      return 0;
    }
    return len;
  }
  std::string& b = t->out->body;
  // With max_body 10 and 8 bytes held, a chunk of 5 adds 2 and marks the answer truncated. A body
  // of exactly 10 bytes is not truncated.
  size_t room = t->req->max_body > b.size() ? t->req->max_body - b.size() : 0;
  b.append(data, std::min(len, room));
  if (len > room) {
    // More than the caller keeps: stop reading, so an endless body costs nothing more.
    t->out->truncated = true;
    t->stop_code = "truncated";
    return 0;
  }
  return len;
}

// curl calls this regularly, also while no data moves, so stalls and cancellation are noticed
// here. A non-zero return aborts the transfer.
int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  const Request& r = *t->req;
  auto now = Clock::now();
  if (r.cancel && r.cancel->load(std::memory_order_relaxed)) {
    t->stop_code = "aborted";
    return 1;
  }
  if (t->has_deadline && now >= t->deadline) {
    t->stop_code = "timeout";
    return 1;
  }
  // Counted from the start of the request, so connecting and the TLS handshake use up this time
  // too.
  if (!t->head_done && r.header_timeout.count() > 0 && now - t->started >= r.header_timeout) {
    t->stop_code = "header_timeout";
    return 1;
  }
  // Applies from the first body bytes on; before that the header and total limits are the ones at
  // work.
  if (t->body_started && r.idle_timeout.count() > 0 && now - t->last_data >= r.idle_timeout) {
    t->stop_code = "idle_timeout";
    return 1;
  }
  return 0;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* p) {
  auto* set = static_cast<const CaSet*>(p);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // The store takes its own reference, so the set still owns and frees its certificates.
  for (X509* c : set->certs) X509_STORE_add_cert(store, c);  // a duplicate is harmless
  return CURLE_OK;
}

// Compares the literal host: "localhost" does not count, and neither does a URL that cannot be
// parsed.
bool host_is_loopback_v4(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  return u && u->host() == "127.0.0.1";
}

// Every socket curl opens passes the guard first; a refused address is skipped like an
// unreachable one (curl tries the next, else the transfer fails).
curl_socket_t open_guarded(void* p, curlsocktype, curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(p);
  // The address is the one curl is about to connect to, after name resolution, so no second
  // look-up can come between check and use.
  if (!check_dial(*t->req->dial_policy, &a->addr, a->addrlen)) return CURL_SOCKET_BAD;
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Protocols, TLS checks, proxies and the dial guard, buffers and the callbacks.
void set_transport_options(CURL* c, const std::string& url, Transfer& t, char* errbuf) {
  const Request& r = *t.req;
  const curlrt::Api& api = *t.curl;
  api.setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api.setopt(c, CURLOPT_URL, url.c_str());
  // Plain http needs both a dial policy and allow_http; allow_http alone still leaves https only.
  const char* protocols = r.dial_policy && r.allow_http ? "http,https" : "https";
  api.setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  api.setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // curl must not follow by itself: perform shows each target to redirect_check before requesting
  // it.
  api.setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api.setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  api.setopt(c, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  // Keeps curl from using signals for time-outs, which does not work well in a program with
  // several threads.
  api.setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  if (r.dial_policy) {
    // The guard must see the page's own address, never a proxy's.
    api.setopt(c, CURLOPT_PROXY, "");
    api.setopt(c, CURLOPT_NOPROXY, "*");
    // A reused connection opens no socket and would skip open_guarded, so each request connects
    // anew and its connection is not kept.
    api.setopt(c, CURLOPT_FORBID_REUSE, 1L);
    api.setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    api.setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_guarded);
    api.setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  }
  // curl unpacks the body before on_body sees it, so max_body counts unpacked bytes.
  if (r.accept_gzip) api.setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  api.setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  // At least 1, because 0 would select curl's own default time-out.
  api.setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(std::max<int64_t>(1, r.connect_timeout.count())));
  api.setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  api.setopt(c, CURLOPT_HEADERDATA, &t);
  api.setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  api.setopt(c, CURLOPT_WRITEDATA, &t);
  // Without this curl does not call on_progress, and cancellation, the header limit and the idle
  // limit would have no effect.
  api.setopt(c, CURLOPT_NOPROGRESS, 0L);
  api.setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  api.setopt(c, CURLOPT_XFERINFODATA, &t);
}

// Method, headers and body. The returned list must outlive the transfer.
curlrt::SlistPtr set_request(CURL* c, const curlrt::Api& api, const Request& r) {
  // Only what HTTP needs and what the caller names: no Accept, no Expect.
  curl_slist* raw = nullptr;
  raw = api.slist_append(raw, "Accept:");
  raw = api.slist_append(raw, "Expect:");
  for (const auto& [k, v] : r.headers) raw = api.slist_append(raw, (k + ": " + v).c_str());
  curlrt::SlistPtr hdrs(raw, curlrt::SlistFree{&api});
  api.setopt(c, CURLOPT_HTTPHEADER, raw);
  if (r.method == "GET") {
    api.setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    // Tells curl that no body follows. Sent as a custom method, HEAD would leave it waiting for
    // the declared length.
    api.setopt(c, CURLOPT_NOBODY, 1L);
  } else if (r.method == "POST") {
    api.setopt(c, CURLOPT_POST, 1L);
  } else {
    api.setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (r.body) {
    // The explicit size lets a body contain zero bytes. curl does not copy the data, so r.body
    // must stay unchanged until the transfer ends.
    api.setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body->size()));
    api.setopt(c, CURLOPT_POSTFIELDS, r.body->data());
  }
  return hdrs;
}

// Roots trusted beside the system's: the caller's, and the loopback test CA for 127.0.0.1.
// Null when there are none.
Result<std::shared_ptr<const CaSet>> extra_roots(const Request& r, const std::string& url) {
  std::shared_ptr<const CaSet> ca = loopback_ca();
  if (!r.extra_roots_pem.empty()) {
    auto extra = parse_roots(r.extra_roots_pem);
    if (!extra) return fail("request", extra.error().message);
    // The shared set cannot be extended, so its certificates are added to the caller's fresh set,
    // each with a reference of its own because both sets free theirs.
    if (ca && host_is_loopback_v4(url))
      for (X509* x : ca->certs)
        if (X509_up_ref(x) == 1) (*extra)->certs.push_back(x);
    ca = std::move(*extra);
  } else if (!(ca && !ca->certs.empty() && host_is_loopback_v4(url))) {
    ca.reset();
  }
  // set_loopback_ca publishes an empty set for an empty text; it counts as none.
  if (ca && ca->certs.empty()) ca.reset();
  return ca;
}

// What a failed curl_easy_perform means for the caller; a stop asked for by our own
// callbacks names its reason.
Result<void> transfer_outcome(CURLcode rc, const Transfer& t, const char* errbuf) {
  if (rc == CURLE_OK) return {};
  // Asked before curl's own code, which would just say that a callback failed.
  if (t.stop_code) {
    std::string code = t.stop_code;
    // A success: the caller gets the bytes kept so far, with truncated already set by on_body.
    if (code == "truncated") return {};
    if (code == "timeout") return fail("timeout", "timed out");
    if (code == "header_timeout") return fail(code, "timed out awaiting response headers");
    if (code == "idle_timeout") return fail(code, "no bytes received within the idle window");
    if (code == "header_too_large") return fail(code, "response header block too large");
    return fail(code, "request aborted");
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) return fail("timeout", "timed out");
  // An answer whose head declared more than the caller keeps is too large, whatever
  // becomes of its body: a sender that drops the connection mid-body (a reset while this
  // side still reads) does not turn it into a network failure, which would make the
  // outcome depend on which came first.
  const Request& r = *t.req;
  // With max_body 100 and a declared length of 5000, a reset after 40 bytes is answered as
  // truncated with those 40. Left out are streamed bodies, which have no such limit, gzip, where
  // the length counts packed bytes, and HEAD, which has no body.
  if (t.head_done && !t.redirecting && !r.on_data && !r.accept_gzip && r.method != "HEAD" && t.content_length >= 0 &&
      uint64_t(t.content_length) > r.max_body) {
    t.out->truncated = true;
    return {};
  }
  std::string msg = errbuf[0] ? std::string(errbuf) : std::string(t.curl->easy_strerror(rc));
  return fail("network", msg);
}

// One request without following anything; the answer's head is in `t`.
Result<void> perform_one(const std::string& url, Transfer& t) {
  const curlrt::Api& api = *t.curl;
  curlrt::EasyPtr h = curlrt::new_easy(api);
  if (!h) return fail("request", "cannot create a transfer");
  CURL* c = h.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  set_transport_options(c, url, t, errbuf);
  if (t.has_deadline) {
    // Each hop gets what is left of the total: with 5 s in all and 2 s spent on the first request,
    // the second gets 3000 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - Clock::now()).count();
    if (left <= 0) return fail("timeout", "timed out");
    api.setopt(c, CURLOPT_TIMEOUT_MS, long(left));
  }
  // Held in a local because curl reads the list during easy_perform without copying it; ca below
  // is held for on_ssl_ctx in the same way.
  auto hdrs = set_request(c, api, *t.req);
  auto ca = extra_roots(*t.req, url);
  if (!ca) return std::unexpected(ca.error());
  if (*ca) {
    api.setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    api.setopt(c, CURLOPT_SSL_CTX_DATA, ca->get());
  }
  t.started = t.last_data = Clock::now();
  return transfer_outcome(api.easy_perform(c), t, errbuf);
}

}  // namespace

Result<Response> perform(const Request& req) {
  auto curl = curlrt::get();
  if (!curl) return fail("network", curl.error().message);
  Response out;
  Transfer t;
  t.curl = *curl;
  t.req = &req;
  // Without a redirect_check, a redirect is returned to the caller like any other answer.
  t.follow = bool(req.redirect_check);
  t.out = &out;
  if (req.timeout.count() > 0) {
    t.has_deadline = true;
    t.deadline = Clock::now() + req.timeout;
  }
  std::string url = req.url;
  // requests is the number made so far, so the first redirect is checked with 1. The loop has no
  // hop limit of its own; redirect_check ends a chain by refusing.
  for (int requests = 1;; ++requests) {
    // Clears what the previous hop left. out needs no reset, since the body of a followed redirect
    // was dropped.
    t.status = 0;
    t.content_length = -1;
    t.location.clear();
    t.content_type.clear();
    t.kept.clear();
    t.header_bytes = 0;
    t.head_done = t.redirecting = t.body_started = false;
    t.stop_code = nullptr;
    if (auto st = perform_one(url, t); !st) return std::unexpected(st.error());
    if (!t.redirecting) {
      out.status = t.status;
      out.content_length = t.content_length;
      out.content_type = t.content_type;
      out.headers = std::move(t.kept);
      out.final_url = url;
      return out;
    }
    auto base = boost::urls::parse_uri(url);
    if (!base) return fail("request", "bad URL");
    auto ref = boost::urls::parse_uri_reference(t.location);
    if (!ref) return fail("redirect", "bad Location header");
    boost::urls::url target;
    if (auto rs = boost::urls::resolve(*base, *ref, target); rs.has_error())
      return fail("redirect", "bad Location header");
    std::string next(target.buffer());
    if (auto st = req.redirect_check(next, requests); !st) return fail("redirect", st.error().message);
    url = std::move(next);
  }
}

// A text that does not parse leaves the current roots in place. Transfers already running keep the
// set they hold.
Status set_loopback_ca(std::string pem) {
  auto set = std::make_shared<CaSet>();
  if (!pem.empty()) {
    auto parsed = parse_roots(pem);
    if (!parsed) return fail(parsed.error());
    set = std::move(*parsed);
  }
  std::unique_lock lk(g_ca_mu);
  g_ca = std::move(set);
  return {};
}

Status configure_loopback_ca_from_env(bool apply) {
  const char* path = std::getenv("QIRO_TEST_LOOPBACK_CA_FILE");
  if (!path || !*path) return {};
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  if (f) ss << f.rdbuf();
  if (!f) return fail("QIRO_TEST_LOOPBACK_CA_FILE", std::string("QIRO_TEST_LOOPBACK_CA_FILE cannot be read: ") + path);
  // The check-only mode reports the same problems but changes nothing. An empty file passes here
  // because set_loopback_ca accepts an empty text too.
  if (!apply) {
    if (ss.str().empty()) return {};
    if (auto roots = parse_roots(ss.str()); !roots)
      return fail("QIRO_TEST_LOOPBACK_CA_FILE", "QIRO_TEST_LOOPBACK_CA_FILE: " + roots.error().message);
    return {};
  }
  if (auto st = set_loopback_ca(ss.str()); !st)
    return fail("QIRO_TEST_LOOPBACK_CA_FILE", "QIRO_TEST_LOOPBACK_CA_FILE: " + st.error().message);
  log::warn("[security] QIRO_TEST_LOOPBACK_CA_FILE is set: its roots are trusted for 127.0.0.1 (tests only)",
            {{"file", boost::json::string(path)}});
  return {};
}

}  // namespace qirova::outbound
