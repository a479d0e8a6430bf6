/*
 * Deletes uploaded files together with their derived images, and decides which thumbnail and icon
 * URLs are acceptable. remove_dropped_uploads works in stages: it has each URL proved removable,
 * asks once which names are still in use, then unlinks the rest and releases their provenance.
 * Doubt at any stage keeps the file and is logged. The smaller removal functions ask nothing about
 * references, so their callers must have settled that first.
 */
#include "utils/file_cleanup.h"

#include <boost/json/array.hpp>

#include <filesystem>
#include <unordered_set>

#include "common/encoding.h"
#include "db/attachments.h"
#include "db/upload_refs.h"
#include "db/upload_removal.h"
#include "db/uploads.h"
#include "http/redact.h"

namespace qirova::utils {
namespace {

constexpr std::string_view kPrefix = "/uploads/";
// Log lines carry the full count but at most this many redacted URLs, so a large cleanup stays
// readable.
constexpr size_t kSample = 5;

boost::json::array sample_of(const std::vector<std::string>& urls) {
  boost::json::array a;
  for (size_t i = 0; i < urls.size() && i < kSample; ++i) a.emplace_back(http::RedactURL(urls[i]));
  return a;
}

boost::json::string redacted(std::string_view url) { return boost::json::string(http::RedactURL(url)); }

}  // namespace

DroppedUpload dropped(std::string url, std::string owner, std::vector<std::string> purposes) {
  return DroppedUpload{std::move(url), std::move(owner), std::move(purposes)};
}

// Cuts at the last dot, provided it belongs to the file name: "a.b.png" with "_thumb.jpg" gives
// "a.b_thumb.jpg", while in "x.d/file" the dot lies before the separator and nothing is cut.
std::string replace_ext(std::string_view name, std::string_view suffix) {
  size_t sep = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) name = name.substr(0, dot);
  return std::string(name) + std::string(suffix);
}

// For "pic.png" the result is pic.png, pic_thumb.jpg and pic_preview.jpg. Names that are not plain
// are skipped before anything is derived from them, and a name reached twice, as from pic.png and
// pic.gif, is listed once.
std::vector<std::string> upload_file_targets(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string n) {
    if (db::is_plain_upload_name(n) && seen.insert(n).second) out.push_back(std::move(n));
  };
  for (const auto& n : names) {
    if (!db::is_plain_upload_name(n)) continue;
    add(n);
    add(replace_ext(n, "_thumb.jpg"));
    add(replace_ext(n, "_preview.jpg"));
  }
  return out;
}

bool remove_upload_files(const std::string& dir, const std::vector<std::string>& names) {
  if (dir.empty()) return false;
  bool held = false;
  // The removal stands to the left of the ||, so it runs for every target even after one was held.
  for (const auto& t : upload_file_targets(names)) held = db::remove_upload_file(dir, t) == db::Removal::Held || held;
  return held;
}

// True means that a removal is being held back, not that a file was deleted. A URL outside the
// prefix, or the bare prefix, touches nothing and gives false.
bool remove_attachment_file(const std::string& dir, std::string_view url) {
  if (!url.starts_with(kPrefix) || url.size() == kPrefix.size()) return false;
  return remove_upload_files(dir, {std::string(url.substr(kPrefix.size()))});
}

void remove_dropped_uploads(db::Querier& q, const std::string& upload_dir, const http::Ctx* ctx,
                            const std::vector<DroppedUpload>& drops) {
  struct Candidate {
    std::string url, name;
    std::vector<std::string> targets;
  };
  std::vector<Candidate> candidates;
  std::vector<std::string> all_targets, unproved;
  for (const auto& d : drops) {
    if (!d.url.starts_with(kPrefix)) continue;
    // There are three outcomes: an error, an empty string when the row cannot prove the file was
    // its own, or the canonical URL that the later steps use.
    auto canonical = db::upload_removable(q, d.url, d.owner, d.purposes);
    if (!canonical) {
      http::LogWithReq(ctx, log::Level::Warn, "[upload] provenance lookup failed; keeping the file",
                       log::Attr{"url", redacted(d.url)}, log::Attr{"error", boost::json::string(canonical.error().message)});
      continue;
    }
    if (canonical->empty()) {
      unproved.push_back(d.url);
      continue;
    }
    auto name = db::upload_filename(*canonical);
    if (!name) {
      http::LogWithReq(ctx, log::Level::Warn, "[upload] removable URL did not parse; keeping the file",
                       log::Attr{"url", redacted(*canonical)});
      continue;
    }
    Candidate c{*canonical, *name, upload_file_targets({*name})};
    all_targets.insert(all_targets.end(), c.targets.begin(), c.targets.end());
    candidates.push_back(std::move(c));
  }
  if (!unproved.empty())
    http::LogWithReq(ctx, log::Level::Info, "[upload] keeping files the row cannot prove were its own",
                     log::Attr{"count", int64_t(unproved.size())}, log::Attr{"sample", sample_of(unproved)});
  if (candidates.empty()) return;
  // Asked once for the targets of all candidates together. If the answer fails, every file stays.
  auto used = db::upload_names_in_use(q, all_targets);
  if (!used) {
    http::LogWithReq(ctx, log::Level::Warn, "[upload] reference check failed; keeping the files",
                     log::Attr{"count", int64_t(candidates.size())},
                     log::Attr{"error", boost::json::string(used.error().message)});
    return;
  }
  std::unordered_set<std::string> removed;
  std::vector<std::string> kept;
  for (const auto& c : candidates) {
    // The same URL may be dropped by several rows; it is unlinked and released once.
    if (removed.contains(c.url)) continue;
    bool in_use = false;
    // The lookup is in lower case, so a reference that differs only in case still counts. A
    // reference to the thumbnail or preview alone keeps the whole set.
    for (const auto& t : c.targets) in_use = in_use || used->contains(str::lower(t));
    if (in_use) {
      kept.push_back(c.url);
      continue;
    }
    // A held file goes once the running backup's archive is written: no row names it now.
    const bool held = remove_attachment_file(upload_dir, c.url);
    removed.insert(c.url);
    std::error_code ec;
    // ec separates a file that is gone from one whose presence could not be determined; in the
    // second case the provenance stays, as it does for a file still there.
    bool present = !held && std::filesystem::exists(std::filesystem::path(upload_dir) / c.name, ec);
    if (!present && !ec) {
      if (auto st = db::release_upload_by_filename(q, c.name); !st)
        http::LogWithReq(ctx, log::Level::Warn, "[upload] could not release provenance after unlinking",
                         log::Attr{"url", redacted(c.url)}, log::Attr{"error", boost::json::string(st.error().message)});
    } else {
      http::LogWithReq(ctx, log::Level::Warn, "[upload] file still present after unlink; keeping its provenance",
                       log::Attr{"url", redacted(c.url)},
                       log::Attr{"error", boost::json::string(ec ? ec.message() : "file exists")});
    }
  }
  if (!kept.empty())
    http::LogWithReq(ctx, log::Level::Info, "[upload] keeping files another row still shows",
                     log::Attr{"count", int64_t(kept.size())}, log::Attr{"sample", sample_of(kept)});
}

// Accepts no thumbnail, the file itself, or exactly the name derived from it: for "/uploads/a.png"
// that is "/uploads/a_thumb.jpg". This keeps a sticker from naming some other upload as its
// thumbnail.
bool sticker_thumbnail_allowed(std::string_view file_url, std::string_view thumbnail_url) {
  if (thumbnail_url.empty() || thumbnail_url == file_url) return true;
  auto name = db::upload_filename(file_url);
  if (!name) return false;
  return thumbnail_url == std::string(kPrefix) + replace_ext(*name, "_thumb.jpg");
}

// An unchanged icon passes even under the upload prefix, so other fields can be edited; a new icon
// may not point there.
bool badge_icon_upload_allowed(std::string_view new_icon, std::string_view old_icon) {
  return new_icon == old_icon || !new_icon.starts_with(kPrefix);
}

}  // namespace qirova::utils
