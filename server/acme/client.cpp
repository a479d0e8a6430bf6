/*
 * Carries one certificate order from the directory lookup to a checked chain and its key. obtain()
 * drives the sequence: directory and account first, since later steps use dir_ and kid_, then the
 * order, its authorizations, finalize and download. Signed requests go through post(), which takes
 * a nonce, signs and calls send(), then keeps the reply's nonce for the next request. authorize()
 * publishes its answer in the shared ChallengeStore and withdraws it once polling ends. dir_, kid_
 * and nonce_ outlive a call and have no lock, so one thread at a time may use a Client.
 */
#include "acme/client.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <thread>

#include "common/encoding.h"
#include "outbound/https_client.h"

namespace qirova::acme {
namespace json = boost::json;
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNonceRetries = 5;
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

bool is_problem(std::string_view content_type) { return content_type.starts_with("application/problem+json"); }

}  // namespace

Client::Client(ClientOptions opts, EcKey account, std::shared_ptr<ChallengeStore> store)
    : opts_(std::move(opts)), account_(std::move(account)), store_(std::move(store)) {}

// Sleeps in slices of at most 50 ms so that a cancel is noticed soon; false means cancelled. A
// wait of 120 ms runs as about 50, 50 and 20.
bool Client::sleep_for(std::chrono::milliseconds d) const {
  auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (opts_.cancel && opts_.cancel->load()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(50), std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())));
  }
  return !(opts_.cancel && opts_.cancel->load());
}

Result<Client::Reply> Client::send(const std::string& method, const std::string& url, std::optional<std::string> body,
                                   std::string_view accept) {
  // URLs taken from the directory and from replies pass through here too, so a plain-http one is
  // refused before anything is sent.
  if (!url.starts_with("https://")) return fail("network", "the authority named a non-https URL");
  outbound::Request req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  if (req.body) req.headers.emplace_back("Content-Type", "application/jose+json");
  if (!accept.empty()) req.headers.emplace_back("Accept", std::string(accept));
  req.headers.emplace_back("User-Agent", "qirova-acme");
  req.timeout = opts_.request_timeout;
  req.connect_timeout = opts_.request_timeout;
  req.max_body = 256 * 1024;  // a chain of a few certificates
  req.max_header_bytes = 64 * 1024;
  req.keep_headers = {"location", "replay-nonce", "retry-after"};
  req.extra_roots_pem = opts_.extra_roots_pem;
  req.cancel = opts_.cancel;
  auto r = outbound::perform(req);
  if (!r) return fail("network", r.error().message);
  // A cut-off body fails the request, so no partial JSON or certificate chain reaches the callers.
  if (r->truncated) return fail("network", "answer too large");
  Reply out;
  out.status = r->status;
  out.body = std::move(r->body);
  out.content_type = std::move(r->content_type);
  for (auto& [k, v] : r->headers) {
    if (k == "location") out.location = v;
    else if (k == "replay-nonce") out.nonce = v;
    else if (k == "retry-after") out.retry_after = v;
  }
  if (out.nonce.size() > 512) out.nonce.clear();
  return out;
}

// Sets out->retry_after only when the reply has a usable Retry-After; a null out skips that. The
// problem type and detail join the message when the body parses as a problem document.
Error Client::refusal(const Reply& r, std::string_view what, Outcome* out) const {
  if (out) {
    if (auto ra = parse_retry_after(r.retry_after)) out->retry_after = ra;
  }
  std::string msg = std::string(what) + ": HTTP " + std::to_string(r.status);
  if (auto p = parse_problem(r.body)) msg += " " + p->type + (p->detail.empty() ? "" : " (" + p->detail + ")");
  return Error{"acme", msg};
}

// The directory is fetched once and kept in dir_, which nonce() and the later steps dereference,
// so this has to succeed first.
Status Client::ensure_directory() {
  if (dir_) return {};
  auto r = send("GET", opts_.directory_url, std::nullopt);
  if (!r) return fail(r.error());
  if (r->status != 200) return std::unexpected(refusal(*r, "directory", nullptr));
  auto d = parse_directory(r->body);
  if (!d) return fail("acme", "directory: " + d.error().message);
  dir_ = std::move(*d);
  return {};
}

Result<std::string> Client::nonce() {
  // A nonce serves one request: exchange() empties nonce_ as it hands the value out, so if the
  // send then fails, the next call fetches a new one by HEAD.
  if (!nonce_.empty()) return std::exchange(nonce_, {});
  auto r = send("HEAD", dir_->new_nonce, std::nullopt);
  if (!r) return fail(r.error());
  if (r->nonce.empty()) return fail("acme", "no nonce from the authority");
  return std::move(r->nonce);
}

// Signs anew on each attempt, because the nonce is inside the signed header. With kNonceRetries at
// 5, attempts 0 to 4 may repeat and attempt 5 returns its answer whatever it is, so six POSTs at
// most. Other error statuses come back as ordinary replies, and callers check the status
// themselves.
Result<Client::Reply> Client::post(const std::string& url, std::optional<std::string> payload, bool with_jwk,
                                   std::string_view accept) {
  for (int attempt = 0;; ++attempt) {
    auto n = nonce();
    if (!n) return fail(n.error());
    json::object prot{{"alg", "ES256"}, {"nonce", *n}, {"url", url}};
    // The account URL is unknown until ensure_account() has finished, so its request carries the
    // public key while the others name kid_.
    if (with_jwk) prot["jwk"] = json::parse(account_.jwk());
    else prot["kid"] = kid_;
    auto jws = make_jws(account_, json::serialize(prot), payload.value_or(""));
    if (!jws) return fail(jws.error());
    auto r = send("POST", url, std::move(*jws), accept);
    if (!r) return r;
    // Saved before the status is looked at, so a badNonce reply can supply the nonce for its own
    // retry.
    nonce_ = r->nonce;
    if (r->status == 400 && attempt < kNonceRetries && is_problem(r->content_type)) {
      if (auto p = parse_problem(r->body); p && p->type == kBadNonce) continue;
    }
    return r;
  }
}

Status Client::ensure_account() {
  if (!kid_.empty()) return {};
  auto r = post(dir_->new_account, R"({"termsOfServiceAgreed":true})", true);
  if (!r) return fail(r.error());
  if (r->status != 200 && r->status != 201) return std::unexpected(refusal(*r, "account", nullptr));
  if (r->location.empty()) return fail("acme", "account: no account URL");
  // A missing or unreadable status passes; a stated one other than "valid" stops the order.
  if (auto st = parse_account_status(r->body); st && !st->empty() && *st != "valid")
    return fail("acme", "account: status " + *st);
  kid_ = r->location;
  return {};
}

// With once set, returns the first answer whatever its status; otherwise polls until the status
// leaves "pending" or time runs out.
Result<Authorization> Client::poll_authorization(const std::string& url, bool once) {
  auto deadline = Clock::now() + opts_.poll_timeout;
  for (;;) {
    auto r = post(url, std::nullopt);
    if (!r) return fail(r.error());
    if (r->status != 200) return std::unexpected(refusal(*r, "authorization", nullptr));
    auto a = parse_authorization(r->body);
    if (!a) return fail("acme", "authorization: " + a.error().message);
    if (once || a->status != "pending") return a;
    if (Clock::now() >= deadline) return fail("acme", "authorization: still pending");
    auto wait = opts_.poll_interval;
    // Retry-After can lengthen the wait but not shorten it, and poll_timeout caps it. With the
    // default options, 5 gives 5000 ms, while 600 is cut from 600000 to 120000 ms, after which one
    // more poll is made before the deadline ends the loop.
    if (auto ra = parse_retry_after(r->retry_after)) wait = std::max(wait, std::chrono::milliseconds(*ra * 1000));
    if (!sleep_for(std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(opts_.poll_timeout))))
      return fail("cancelled", "stopped");
  }
}

Status Client::authorize(const std::string& url, const std::string& domain, std::string_view preferred, Outcome& out) {
  auto a = poll_authorization(url, true);
  if (!a) return fail(a.error());
  if (a->status == "valid") return {};
  if (a->status != "pending") return fail("acme", "authorization " + a->status);
  if (!host_matches(a->identifier, domain)) return fail("acme", "authorization for another name");
  const Challenge* pick = nullptr;
  // The preferred type is looked for first, then the fallback. pick points into a->challenges, so
  // a must stay alive and unchanged while pick is used.
  for (std::string_view want : {preferred, preferred == kHttp01 ? kTlsAlpn01 : kHttp01}) {
    for (const auto& c : a->challenges)
      if (c.type == want && !c.token.empty() && c.token.size() <= 256) {
        pick = &c;
        break;
      }
    if (pick) break;
  }
  if (!pick) return fail("acme", "no usable challenge offered");
  out.challenge_type = pick->type;
  std::string ka = key_authorization(pick->token, account_);
  if (pick->type == kHttp01) {
    // The answer has to be in place before the POST below, which tells the authority it may start
    // checking.
    store_->set_http(pick->token, ka);
  } else {
    auto cert = make_alpn_challenge_cert(domain, ka);
    if (!cert) return fail(cert.error());
    store_->set_tls(std::make_shared<const config::CertPair>(std::move(*cert)));
  }
  auto cleanup = [&] {
    if (pick->type == kHttp01) store_->clear_http(pick->token);
    else store_->clear_tls();
  };
  auto r = post(pick->url, "{}");
  if (!r) {
    cleanup();
    return fail(r.error());
  }
  if (r->status != 200) {
    cleanup();
    return std::unexpected(refusal(*r, "challenge", &out));
  }
  // The answer stays published until polling ends, since the authority may ask for it at any point
  // while the status is pending.
  auto done = poll_authorization(url);
  cleanup();
  if (!done) return fail(done.error());
  if (done->status == "valid") return {};
  std::string why = "authorization " + done->status;
  for (const auto& c : done->challenges)
    if (c.type == pick->type && c.error) why += ": " + c.error->type + (c.error->detail.empty() ? "" : " (" + c.error->detail + ")");
  return fail("challenge", pick->type + " " + why);
}

Result<Order> Client::poll_order(const std::string& url, std::string_view until, Outcome& out) {
  auto deadline = Clock::now() + opts_.poll_timeout;
  for (;;) {
    auto r = post(url, std::nullopt);
    if (!r) return fail(r.error());
    if (r->status != 200) return std::unexpected(refusal(*r, "order", &out));
    auto o = parse_order(r->body);
    if (!o) return fail("acme", "order: " + o.error().message);
    // Tested first, because "valid" is success when waited for but an error while waiting for
    // "ready".
    if (o->status == until) return o;
    if (o->status == "invalid" || o->status == "valid")
      return fail("acme", "order " + o->status + (o->error ? ": " + o->error->type + " " + o->error->detail : ""));
    if (Clock::now() >= deadline) return fail("acme", "order: still " + o->status);
    auto wait = opts_.poll_interval;
    if (auto ra = parse_retry_after(r->retry_after)) wait = std::max(wait, std::chrono::milliseconds(*ra * 1000));
    if (!sleep_for(std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(opts_.poll_timeout))))
      return fail("cancelled", "stopped");
  }
}

Result<config::CertPair> Client::obtain(const std::string& domain, std::string_view preferred, Outcome& out) {
  if (auto st = ensure_directory(); !st) return fail(st.error());
  if (auto st = ensure_account(); !st) return fail(st.error());
  json::object order{{"identifiers", json::array{json::object{{"type", "dns"}, {"value", domain}}}}};
  auto r = post(dir_->new_order, json::serialize(order));
  if (!r) return fail(r.error());
  if (r->status != 201 && r->status != 200) return std::unexpected(refusal(*r, "new order", &out));
  auto o = parse_order(r->body);
  if (!o) return fail("acme", "new order: " + o.error().message);
  if (r->location.empty()) return fail("acme", "new order: no order URL");
  const std::string order_url = r->location;
  if (o->authorizations.empty()) return fail("acme", "new order: no authorization");
  for (const auto& a : o->authorizations)
    if (auto st = authorize(a, domain, preferred, out); !st) return fail(st.error());

  auto ready = poll_order(order_url, "ready", out);
  if (!ready) return fail(ready.error());
  // The certificate gets its own key, made for this order and separate from the account key; it is
  // handed out in the returned pair.
  auto key = EcKey::generate();
  if (!key) return fail(key.error());
  auto csr = make_csr(*key, domain);
  if (!csr) return fail(csr.error());
  auto fin = post(ready->finalize, json::serialize(json::object{{"csr", enc::base64url(*csr)}}));
  if (!fin) return fail(fin.error());
  if (fin->status != 200) return std::unexpected(refusal(*fin, "finalize", &out));
  // The body of the finalize reply is not read; the order URL is polled until the certificate is
  // issued.
  auto valid = poll_order(order_url, "valid", out);
  if (!valid) return fail(valid.error());
  if (valid->certificate.empty()) return fail("acme", "order valid without a certificate");
  auto cert = post(valid->certificate, std::nullopt, false, "application/pem-certificate-chain");
  if (!cert) return fail(cert.error());
  if (cert->status != 200) return std::unexpected(refusal(*cert, "certificate", &out));
  config::CertPair pair{std::move(cert->body), key->pem()};
  auto info = config::inspect_certificate(pair.chain_pem);
  if (!info) return fail("acme", "certificate: " + info.error().message);
  bool covers = false;
  // Compares whole names, ignoring case and one trailing dot, so a wildcard entry does not cover a
  // host under it.
  for (const auto& d : info->dns) covers = covers || host_matches(d, domain);
  if (!covers) return fail("acme", "certificate does not name " + domain);
  return pair;
}

}  // namespace qirova::acme
