#include "ai/transport.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <cstdlib>
#include <map>
#include <shared_mutex>

#include "common/encoding.h"
#include "common/log.h"
#include "outbound/dial_guard.h"
#include "outbound/https_client.h"

namespace qirova::ai {
namespace json = boost::json;
namespace {

constexpr std::pair<std::string_view, std::string_view> kDefaultBases[] = {
    {"anthropic", "https://api.anthropic.com"},
    {"openai", "https://api.openai.com"},
    {"openrouter", "https://openrouter.ai"},
    {"gemini", "https://generativelanguage.googleapis.com"},
};

std::shared_mutex g_mu;
std::map<std::string, std::string, std::less<>> g_overrides;  // provider -> base

// Requests to an overridden base pass the connect-time guard; 127.0.0.1 only on the
// ports of the test allowance shared with link previews.
const outbound::DialPolicy& overridePolicy() {
  static const outbound::DialPolicy p = [] {
    outbound::DialPolicy d{.tag = "ai", .loopback_ports = {}};
    if (const char* v = std::getenv("QIRO_TEST_PREVIEW_LOOPBACK_PORTS"); v && *v)
      if (auto ports = outbound::parse_port_list(v, "QIRO_TEST_PREVIEW_LOOPBACK_PORTS")) d.loopback_ports = *ports;
    return d;
  }();
  return p;
}

bool isOverridden(const std::string& url) {
  std::shared_lock lk(g_mu);
  for (const auto& [p, base] : g_overrides)
    if (url.starts_with(base)) return true;
  return false;
}

std::string envName(std::string_view provider) { return "QIRO_AI_BASE_URL_" + str::upper(provider); }

Result<std::string> validBase(std::string_view provider, std::string_view url) {
  const std::string var = envName(provider);
  auto bad = [&](std::string_view why) {
    return fail(var, var + " must be an absolute https URL (or http to 127.0.0.1): " + std::string(why));
  };
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return bad("not an absolute URL");
  std::string scheme = str::lower(u->scheme());
  if (u->has_userinfo() || u->has_query() || u->has_fragment()) return bad("no user-info, query or fragment allowed");
  if (u->host().empty()) return bad("no host");
  if (scheme == "http") {
    if (u->host() != "127.0.0.1") return bad("plain http only to 127.0.0.1");
  } else if (scheme != "https") {
    return bad("unsupported scheme");
  }
  std::string out(url);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

Timings& timings() {
  static Timings t;
  return t;
}

std::string providerBase(std::string_view provider) {
  {
    std::shared_lock lk(g_mu);
    if (auto it = g_overrides.find(provider); it != g_overrides.end()) return it->second;
  }
  for (auto [p, base] : kDefaultBases)
    if (p == provider) return std::string(base);
  return {};
}

Status SetProviderBase(std::string_view provider, std::string_view url) {
  std::unique_lock lk(g_mu);
  if (url.empty()) {
    g_overrides.erase(std::string(provider));
    return {};
  }
  auto v = validBase(provider, url);
  if (!v) return std::unexpected(v.error());
  g_overrides[std::string(provider)] = *v;
  return {};
}

Status ConfigureProviderBasesFromEnv(bool apply) {
  for (auto [provider, def] : kDefaultBases) {
    const std::string var = envName(provider);
    const char* v = std::getenv(var.c_str());
    if (!v || !*v) continue;
    if (!apply) {
      if (auto ok = validBase(provider, v); !ok) return std::unexpected(ok.error());
      continue;
    }
    if (auto st = SetProviderBase(provider, v); !st) return st;
    auto u = boost::urls::parse_absolute_uri(std::string_view(v));
    log::warn("AI: provider base address overridden from the environment; the stored key goes to this host",
              {{"provider", json::string(provider)}, {"host", json::string(u ? std::string(u->host()) : "")}});
  }
  return {};
}

std::expected<HttpReply, HttpFailure> exchange(std::string_view method, const std::string& url, const Headers& headers,
                                               const std::string* body, std::chrono::milliseconds timeout,
                                               size_t body_cap) {
  outbound::Request r;
  r.method = std::string(method);
  r.url = url;
  r.headers = headers;
  if (body) r.body = *body;
  r.timeout = timeout;
  r.connect_timeout = std::min(timeout, std::chrono::milliseconds(30000));
  r.max_body = body_cap;
  if (isOverridden(url)) {
    r.dial_policy = &overridePolicy();
    r.allow_http = true;
  }
  auto res = outbound::perform(r);
  if (!res) return std::unexpected(HttpFailure{res.error().message, res.error().code == "timeout"});
  if (res->truncated)
    return std::unexpected(HttpFailure{"response body exceeds " + std::to_string(body_cap >> 20) + " MiB", false, true});
  return HttpReply{res->status, std::move(res->body)};
}

std::expected<json::value, AIError> getJSON(const std::string& url, const Headers& headers) {
  auto r = exchange("GET", url, headers, nullptr, timings().probe, timings().list_body_cap);
  if (!r) {
    if (r.error().too_large) {
      // The cut body would not decode; say so the way a parse failure would.
      return std::unexpected(plainError("failed to parse response: " + r.error().text));
    }
    AIError e = plainError("request failed: " + r.error().text);
    e.timeout = r.error().timeout;
    return std::unexpected(e);
  }
  if (r->status != 200) {
    AIError e = plainError("HTTP " + std::to_string(r->status) + ": " + parseAPIErrorMessage(r->body, 200));
    e.http_status = r->status;
    return std::unexpected(e);
  }
  json::error_code ec;
  json::value v = json::parse(r->body, ec);
  if (ec) return std::unexpected(plainError("failed to parse response: " + ec.message()));
  return v;
}

}  // namespace qirova::ai
