#pragma once
// Link previews of message text: the preview of the first web address as JSON
// text, fetched through the guarded preview client.
#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::utils {

struct PreviewTimings {
  std::chrono::milliseconds fetch{5000};           // the whole exchange, redirects and body included
  std::chrono::milliseconds backfill_budget{30000};  // the start-up pass, per start
};
PreviewTimings& preview_timings();

// Most fetches running at once; a send that finds none free gets no preview.
inline constexpr int kMaxConcurrentPreviews = 32;
// Most stored messages the start-up pass tries per start.
inline constexpr int kBackfillBatch = 100;

// The preview of the first http(s) address in the text as a JSON object in text
// form; empty text when there is no address, the fetch fails or the page has no
// usable preview. Blocks the caller for the length of the fetch (at most 5 s).
std::string GetURLPreviewJSON(std::string_view text);

// Reads the test allowance QIRO_TEST_PREVIEW_LOOPBACK_PORTS once at start-up (a
// comma-separated port list that lets previews reach 127.0.0.1 on exactly those
// ports); a malformed list is an error naming the setting. Warns when set. apply=false
// only checks it (nothing set, nothing logged).
Status ConfigurePreviewFromEnv(bool apply = true);

// The start-up pass: messages that are not deleted, with an id above the stored
// cursor ("url_preview_backfill_cursor") and no preview yet, oldest first, at most
// kBackfillBatch rows and backfill_budget per start; the cursor moves past every row tried.
void BackfillURLPreviews(db::Db& db);

}  // namespace qirova::utils
