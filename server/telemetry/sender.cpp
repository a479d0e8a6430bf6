/*
 * Sends the usage snapshot to the configured https service and keeps the connection status that
 * the routes show. One thread waits for a timeout or a trigger, runs DoSendCycle and takes its
 * next wait and interval from the result; a second thread only collects and logs. The wake-up flag
 * is guarded by wake_mu_ and the status fields by state_mu_, and neither lock is held during an
 * exchange. Stop sets a cancel flag that the outbound requests share, then joins both threads.
 * Start-up code publishes the sender through SetSender for the routes to find.
 */
#include "telemetry/sender.h"

#include <algorithm>
#include <cstdlib>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "http/urlcodec.h"
#include "outbound/https_client.h"
#include "telemetry/snapshot.h"

#ifndef QIRO_TELEMETRY_ORIGIN
// A build may define its own default origin; the environment variable, when set, takes precedence
// at run time.
#define QIRO_TELEMETRY_ORIGIN ""
#endif

namespace qirova::telemetry {
namespace json = boost::json;
namespace {

// A plain pointer without ownership: storing another value does not destroy the previous sender.
std::atomic<Sender*> g_sender{nullptr};

// A default-constructed time point stands for "has not happened yet" and becomes empty text.
std::string time_text(time::TimePoint t) { return t == time::TimePoint{} ? std::string() : time::format_rfc3339(t); }

// "scheme://host[:port]" with nothing after it (a lone "/" is allowed and dropped).
bool https_origin(std::string_view text, std::string* out) {
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u || u->scheme() != "https" || u->encoded_host().empty() || u->has_userinfo() || u->has_query() ||
      u->has_fragment())
    return false;
  if (!u->encoded_path().empty() && u->encoded_path() != "/") return false;
  *out = "https://" + std::string(u->encoded_host_and_port());
  return true;
}

outbound::Request base_request(const TelemetryTimings& t, const std::atomic<bool>* cancel) {
  outbound::Request r;
  r.timeout = t.exchange;
  r.max_body = 4096;
  r.cancel = cancel;
  return r;
}

}  // namespace

std::string ServiceOrigin(std::string* why) {
  const char* env = std::getenv("QIRO_TELEMETRY_ORIGIN");
  // A variable that is set but empty still overrides the build's default, which gives a way to
  // switch the service off.
  std::string text = env ? env : QIRO_TELEMETRY_ORIGIN;
  std::string origin;
  if (text.empty()) {
    if (why) *why = "no telemetry service is configured";
  } else if (!https_origin(text, &origin)) {
    if (why) *why = "QIRO_TELEMETRY_ORIGIN is not an https origin";
  }
  return origin;
}

Sender::Sender(db::Db& db, std::string origin, time::TimePoint started, TelemetryTimings t)
    : db_(db), origin_(std::move(origin)), started_(started), timings_(t) {}

Sender::~Sender() { Stop(); }

// A failed query, a missing row and any text other than "true" all read as not opted in, so
// nothing is sent in doubt.
bool Sender::OptedIn() {
  auto v = db_.scalar_text("SELECT value FROM server_settings WHERE `key` = 'telemetry_opt_in'");
  return v && *v && **v == "true";
}

void Sender::Start() {
  // Sets the flag before the send thread exists; the loop tests it on its first wait and so starts
  // a cycle at once instead of after a full interval.
  if (OptedIn()) TriggerSend();
  send_task_ = std::jthread([this](std::stop_token st) { SendLoop(st); });
  collect_task_ = std::jthread([this](std::stop_token st) { CollectLoop(st); });
}

void Sender::Stop() {
  // Set before the joins, so that a running exchange is told to end rather than holding up the
  // join until its timeout. It is not reset afterwards, so a stopped sender is not meant to be
  // started again.
  cancel_ = true;
  for (auto* t : {&send_task_, &collect_task_}) {
    // Not joinable when Start was not called or an earlier Stop already joined it, which is what
    // makes a second call harmless.
    if (!t->joinable()) continue;
    t->request_stop();
    t->join();
  }
}

void Sender::TriggerSend() {
  {
    std::lock_guard lk(wake_mu_);
    triggered_ = true;
  }
  wake_.notify_all();
}

void Sender::SendLoop(std::stop_token st) {
  auto interval = timings_.interval;
  auto wait = interval;
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(wake_mu_);
      // Returns on a trigger, a stop request or the timeout. The stop token is part of the wait,
      // so request_stop wakes it without a separate notify.
      wake_.wait_for(lk, st, wait, [&] { return triggered_; });
      if (st.stop_requested()) return;
      // Cleared before the cycle runs: a trigger that arrives during the exchange sets it again
      // and leads to another cycle straight afterwards.
      triggered_ = false;
    }
    auto next = DoSendCycle(interval);
    interval = next.interval;
    wait = next.wait;
  }
}

void Sender::CollectLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    {
      // TriggerSend notifies this condition variable too, but the constant false predicate makes
      // the collector go back to waiting. Only the timeout or a stop request ends the wait.
      std::unique_lock lk(wake_mu_);
      // Never at start: the first collection is one interval in.
      if (wake_.wait_for(lk, st, timings_.interval, [] { return false; }) || st.stop_requested()) return;
    }
    if (!OptedIn()) continue;
    auto s = Collect(db_, started_);
    log::info(fmt::format("Telemetry collected: {} users, {} channels, {} messages today", s.users_total,
                          s.channels_total, s.messages_today));
  }
}

void Sender::SetFailed() {
  std::unique_lock lk(state_mu_);
  connected_ = false;
}

Sender::Next Sender::DoSendCycle(std::chrono::seconds interval) {
  if (!OptedIn()) {
    std::unique_lock lk(state_mu_);
    // Opting out clears both flags but keeps the two times, so the status still shows when the
    // last report went out.
    enabled_ = connected_ = false;
    return {interval, interval};
  }
  {
    std::unique_lock lk(state_mu_);
    enabled_ = true;
  }
  if (origin_.empty()) {
    log::info("[telemetry] send skipped: no telemetry service is configured");
    SetFailed();
    return {interval, interval};
  }
  Snapshot snap = Collect(db_, started_);
  std::string body = SnapshotJSON(snap);
  {
    std::unique_lock lk(state_mu_);
    // Stamped before the exchange, so failed attempts show up as well; cycles that end earlier,
    // without opt-in or origin, leave it alone.
    last_attempt_ = time::now();
  }
  auto req = base_request(timings_, &cancel_);
  req.method = "POST";
  req.url = origin_ + "/metadata/v1/ingest";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  auto res = outbound::perform(req);
  if (!res) {
    log::warn("[telemetry] send failed (will retry): " + res.error().message);
    SetFailed();
    // Waits the short retry time but hands back the old interval: with 24h going in and the
    // default timings, the next try is in 300s and the interval stays 24h.
    return {timings_.retry, interval};
  }
  if (res->status != 200) {
    log::warn(fmt::format("[telemetry] server returned {}: {}", res->status, res->body));
    SetFailed();
    return {timings_.retry, interval};
  }
  int64_t next_seconds = 0;
  json::error_code ec;
  auto v = json::parse(res->body, ec);
  if (ec || !v.is_object()) {
    // A 200 with an unreadable body still counts as sent. next_seconds stays 0, so the current
    // interval is kept.
    log::warn("[telemetry] parse response failed: " + (ec ? ec.message() : std::string("not a JSON object")));
  } else if (auto* n = v.as_object().if_contains("next_report_seconds"); n && n->is_int64()) {
    next_seconds = n->as_int64();
  } else if (n && n->is_uint64()) {
    // Boost.JSON uses uint64 for parsed integers above INT64_MAX; capping first keeps the cast
    // from turning negative, which would read as no value given.
    next_seconds = int64_t(std::min<uint64_t>(n->as_uint64(), INT64_MAX));
  }
  {
    std::unique_lock lk(state_mu_);
    connected_ = true;
    last_success_ = time::now();
  }
  log::info(fmt::format("[telemetry] sent successfully (instance={}, users={}, messages={})", snap.instance_id,
                        snap.users_total, snap.messages_total));
  if (next_seconds <= 0) return {interval, interval};
  // With the default bounds, 1 becomes 300 seconds and 999999999999 becomes 30 days. The result
  // serves as both wait and interval, so it lasts until the service names another.
  auto next = std::clamp(std::chrono::seconds(next_seconds), timings_.min_next, timings_.max_next);
  return {next, next};
}

ConnectionStatusInfo Sender::GetConnectionStatus() const {
  // One shared lock covers all four fields, so the answer does not mix values from the middle of
  // an update.
  std::shared_lock lk(state_mu_);
  return {enabled_, time_text(last_attempt_), time_text(last_success_), connected_};
}

Result<std::string> Sender::RequestDelete(std::string_view instance_id) {
  std::string_view id = instance_id;
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.front()))) id.remove_prefix(1);
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.remove_suffix(1);
  // Checked after trimming, because an empty id would leave the DELETE path without an instance
  // segment.
  if (id.empty()) return fail("telemetry", "instance_id is empty");
  if (origin_.empty()) return fail("telemetry", "telemetry service is not configured");
  auto req = base_request(timings_, &cancel_);
  req.method = "DELETE";
  // Escaping keeps the id within one path segment: a slash in it becomes %2F and cannot address
  // another resource.
  req.url = origin_ + "/metadata/v1/instances/" + http::path_segment_escape(id);
  auto res = outbound::perform(req);
  if (!res) return std::unexpected(res.error());
  if (res->status == 429) return fail("telemetry", "rate limited by upstream \u2014 please try again later");
  if (res->status != 200) return fail("telemetry", fmt::format("upstream returned {}", res->status));
  json::error_code ec;
  auto v = json::parse(res->body, ec);
  if (ec) return fail("telemetry", "unparseable upstream response: " + ec.message());
  std::string status;
  if (v.is_object())
    if (auto* s = v.as_object().if_contains("status"); s && s->is_string()) status = std::string(s->get_string());
  if (!v.is_object()) return fail("telemetry", "unparseable upstream response: not a JSON object");
  if (status == "deleted" || status == "not_found") return status;
  // Serializing as a JSON string adds quotes and escapes control characters in text that came from
  // the service. A missing or non-string status shows up as "".
  return fail("telemetry", "unexpected upstream status " + json::serialize(json::string(status)));
}

// The acquire load pairs with the release store in SetSender, so a thread that sees the pointer
// also sees the sender fully built.
Sender* GetSender() { return g_sender.load(std::memory_order_acquire); }
void SetSender(Sender* s) { g_sender.store(s, std::memory_order_release); }

}  // namespace qirova::telemetry
