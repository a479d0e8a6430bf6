/*
 * Turns the first link of a text into a JSON preview, and fills in previews for stored messages
 * that have none. A request takes a slot, fetches the page through the outbound client, reads its
 * metadata and trims the fields before they become JSON. The backfill sends each row through that
 * same path, then stores the result and its progress. The dial policy and the timings are shared
 * by all fetches and have no lock, so set them before fetching starts.
 */
#include "utils/link_preview.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/encoding.h"
#include "common/log.h"
#include "common/timeutil.h"
#include "db/record.h"
#include "outbound/https_client.h"
#include "utils/og_meta.h"
#include "utils/url_extract.h"

namespace qirova::utils {
namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
constexpr std::string_view kLoopbackSetting = "QIRO_TEST_PREVIEW_LOOPBACK_PORTS";
constexpr std::string_view kCursorKey = "url_preview_backfill_cursor";

// Each request gets a pointer to this one object, so ports set at start-up apply to every later
// fetch.
outbound::DialPolicy& policy() {
  static outbound::DialPolicy p{.tag = "urlpreview", .loopback_ports = {}};
  return p;
}

std::atomic<int> g_running{0};

// Takes one of the fetch slots for its lifetime; `ok` is false when none was free.
struct FetchSlot {
  // fetch_add returns the count before adding: the 32nd holder sees 31 and gets a slot, the next
  // sees 32 and does not. A refused slot is counted too, so the destructor can subtract in both
  // cases. Do not copy a slot, or it is subtracted twice.
  bool ok;
  FetchSlot() : ok(g_running.fetch_add(1) < kMaxConcurrentPreviews) {}
  ~FetchSlot() { g_running.fetch_sub(1); }
};

// Link texts may hold characters a request line cannot carry (non-ASCII, quotes,
// braces); they are percent-encoded, the rest stays as written. Square brackets are
// kept only in the host (an IPv6 literal); in the path and query ("?filter[type]=1")
// they are encoded too, as every URL parser on the way requires.
std::string request_url(std::string_view link) {
  std::string out;
  const size_t scheme_end = link.find("://");
  const size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t rest = std::min(link.find_first_of("/?#", authority), link.size());
  for (size_t i = 0; i < link.size(); ++i) {
    // A plain char may be signed, and then no byte would ever reach 0x80.
    unsigned char c = static_cast<unsigned char>(link[i]);
    bool bracket = (c == '[' || c == ']') && i >= rest;
    if (c >= 0x80 || c <= 0x20 || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' || c == '^' || c == '`' ||
        bracket)
      out += fmt::format("%{:02X}", c);
    else
      out += char(c);
  }
  return out;
}

Status check_redirect(const std::string& target, int requests_so_far) {
  if (requests_so_far >= 4) return fail("urlpreview: too many redirects");
  auto u = boost::urls::parse_uri(target);
  // A target that does not parse leaves the scheme empty and is refused with the rest. That
  // includes relative ones, since parse_uri requires a scheme.
  std::string scheme = u ? str::lower(u->scheme()) : "";
  if (scheme != "http" && scheme != "https") return fail("urlpreview: redirect to a non-http scheme");
  return {};
}

std::optional<URLPreview> fetchURLPreview(const std::string& link) {
  std::string url = request_url(link);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
  outbound::Request r;
  r.url = url;
  r.headers = {{"User-Agent", std::string(kUserAgent)}};
  r.timeout = r.header_timeout = r.connect_timeout = preview_timings().fetch;
  r.max_body = 1 << 20;
  r.max_header_bytes = 65536;
  r.dial_policy = &policy();
  r.allow_http = true;
  r.accept_gzip = true;
  r.redirect_check = check_redirect;
  auto res = outbound::perform(r);
  if (!res || res->status != 200) return std::nullopt;
  if (res->content_type.find("text/html") == std::string::npos) return std::nullopt;
  URLPreview p;
  // Keeps the link as the message wrote it, not the encoded form or a redirect target.
  p.url = link;
  parseOGMeta(res->body, p);
  // An image or site name alone does not make a preview.
  if (p.title.empty() && p.description.empty()) return std::nullopt;
  return p;
}

}  // namespace

PreviewTimings& preview_timings() {
  static PreviewTimings t;
  return t;
}

std::string GetURLPreviewJSON(std::string_view text) {
  auto links = ExtractURLs(text);
  if (links.empty()) return {};
  // Taken only once a link is found, and held until the function returns, so parsing counts
  // against the limit as well.
  FetchSlot slot;
  if (!slot.ok) return {};
  auto p = fetchURLPreview(links.front());
  if (!p) return {};
  bound_preview(*p);
  return preview_json(*p);
}

Status ConfigurePreviewFromEnv(bool apply) {
  const char* v = std::getenv(std::string(kLoopbackSetting).c_str());
  if (!v) return {};
  auto ports = outbound::parse_port_list(v, kLoopbackSetting);
  // Comes before the apply test, so a check-only call still reports a malformed list.
  if (!ports) return std::unexpected(ports.error());
  if (!apply) return {};
  policy().loopback_ports = *ports;
  log::warn(fmt::format("[security] {} is set: link previews may fetch from 127.0.0.1 on ports {} (tests only)",
                        kLoopbackSetting, v));
  return {};
}

void BackfillURLPreviews(db::Db& db) {
  int64_t cursor = 0;
  // A failed query, a missing setting and an unreadable number all leave the cursor at 0.
  if (auto c = db.scalar_text("SELECT value FROM server_settings WHERE `key` = ?", std::string(kCursorKey)); c && *c)
    cursor = str::to_int(**c).value_or(0);
  struct Row {
    int64_t id;
    std::string content;
  };
  // Rows are gathered first, so the query is finished before the slow fetches and the updates
  // begin.
  std::vector<Row> rows;
  (void)db.query(
      "SELECT id, content FROM messages WHERE id > ? AND deleted_at IS NULL AND content LIKE '%http%' "
      "AND (url_preview IS NULL OR url_preview = '') ORDER BY id LIMIT ?",
      [&](const db::Row& r) { rows.push_back({r.i64(0), r.text(1)}); }, cursor, int64_t(kBackfillBatch));
  if (rows.empty()) return;
  log::info(fmt::format("Backfilling URL previews for {} messages", rows.size()));
  auto until = std::chrono::steady_clock::now() + preview_timings().backfill_budget;
  for (const Row& row : rows) {
    // Checked between rows only: a fetch that has begun runs to its end and may pass the limit by
    // its own length.
    if (std::chrono::steady_clock::now() >= until) break;
    std::string preview = GetURLPreviewJSON(row.content);
    if (!preview.empty()) (void)db.exec("UPDATE messages SET url_preview = ? WHERE id = ?", preview, row.id);
    // Tried once, preview or not: the next start goes on after it.
    (void)db.exec(
        "INSERT INTO server_settings (`key`, value, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT(`key`) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        std::string(kCursorKey), std::to_string(row.id), db::time_text(time::now()));
  }
  log::info("URL preview backfill complete");
}

}  // namespace qirova::utils
