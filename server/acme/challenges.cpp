/*
 * Keeps the pending challenge answers behind one mutex and builds the plain-port handler that
 * reads them. Setters replace the earlier value and getters return copies, so a listener's result
 * stays usable after the lock is released or the answer is cleared. The handler tests the Host
 * header first, then the challenge path, then the method, and redirects what is left to HTTPS.
 */
#include "acme/challenges.h"

#include "common/encoding.h"
#include "http/https_redirect.h"

namespace qirova::acme {

void ChallengeStore::set_http(std::string token, std::string key_authorization) {
  std::lock_guard lk(mu_);
  tokens_[std::move(token)] = std::move(key_authorization);
}

void ChallengeStore::clear_http(const std::string& token) {
  std::lock_guard lk(mu_);
  tokens_.erase(token);
}

std::optional<std::string> ChallengeStore::http(const std::string& token) const {
  std::lock_guard lk(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void ChallengeStore::set_tls(std::shared_ptr<const config::CertPair> cert) {
  std::lock_guard lk(mu_);
  tls_ = std::move(cert);
}

void ChallengeStore::clear_tls() {
  std::lock_guard lk(mu_);
  tls_.reset();
}

std::shared_ptr<const config::CertPair> ChallengeStore::tls() const {
  std::lock_guard lk(mu_);
  return tls_;
}

// One trailing dot is dropped from each side, so "Example.com." matches "example.com"; a name that
// is empty or just "." matches nothing.
bool host_matches(std::string_view name, std::string_view domain) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (domain.ends_with('.')) domain.remove_suffix(1);
  return !name.empty() && str::iequals(name, domain);
}

namespace {

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

// The host name of a Host header without its port (brackets kept for IPv6).
std::string_view host_name(std::string_view host) {
  // Without a closing bracket find() gives npos, and npos + 1 wraps to 0, so the result is empty
  // and matches no domain.
  if (host.starts_with('[')) return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

// The request URI exactly as it came: escaped path and query.
std::string request_uri(const http::Request& req) {
  if (req.target.starts_with('/')) return req.target;
  // A target that does not start with a slash, such as an absolute URL, is rebuilt from its path
  // and query; testing for '?' keeps a bare trailing one.
  std::string uri = req.raw_path.empty() ? "/" : req.raw_path;
  if (req.target.find('?') != std::string::npos) uri += "?" + req.raw_query;
  return uri;
}

}  // namespace

http::HandlerFn NewChallengeHandler(std::shared_ptr<const ChallengeStore> store, std::string domain) {
  return [store = std::move(store), domain = std::move(domain)](http::Ctx& ctx) {
    const auto& req = ctx.req;
    if (!http::valid_host_header(req.host)) {
      ctx.text(400, "text/plain; charset=utf-8", "Bad Request");
      return;
    }
    if (req.path.starts_with(kChallengePrefix)) {
      if (!host_matches(host_name(req.host), domain)) {
        ctx.text(403, "text/plain; charset=utf-8", "Host not configured\n");
        return;
      }
      auto answer = store->http(req.path.substr(kChallengePrefix.size()));
      if (!answer) {
        ctx.text(404, "text/plain; charset=utf-8", "404 page not found\n");
        return;
      }
      ctx.text(200, "text/plain", *answer);
      return;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      ctx.text(400, "text/plain; charset=utf-8", "Use HTTPS\n");
      return;
    }
    std::string target = "https://";
    target += host_name(req.host);
    // Host "a.test:8080" is longer than its name "a.test", so the redirect goes to "a.test:443";
    // without a port nothing is added.
    if (req.host.size() > host_name(req.host).size()) target += ":443";
    target += request_uri(req);
    ctx.redirect(302, target);
  };
}

}  // namespace qirova::acme
