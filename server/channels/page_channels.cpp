/*
 * Turns the config text of a page channel into its single stored form and reads the page id back
 * out of it. Both directions share one tolerant parser. Writing adds an optional permission test,
 * a test for a non-empty id and a lookup of the page; reading skips all three and falls back to an
 * empty id.
 */
#include "channels/page_channels.h"

#include <boost/json.hpp>
#include <optional>

#include "common/canonical_values.h"
#include "db/record.h"
#include "db/schema_forum_ai.h"
#include "perm/perm.h"

namespace qirova::channels {
namespace json = boost::json;

namespace {

constexpr std::string_view kForbidden =
    "Missing permission: manage_content \xE2\x80\x94 page channels can only be configured by content managers";
constexpr std::string_view kNeedsPageID = "page channel requires config with non-empty page_id";
constexpr std::string_view kPageNotFound = "referenced page not found";

// Reads {"page_id": text}; null reads as no member. nullopt when the text does not
// fit that form (not JSON, not an object, page_id not a text).
std::optional<std::string> read_page_id(std::string_view config) {
  // With an error code passed in, malformed text is reported here instead of being thrown.
  json::error_code ec;
  json::value v = json::parse(json::string_view(config.data(), config.size()), ec);
  if (ec) return std::nullopt;
  if (v.is_null()) return std::string();
  if (!v.is_object()) return std::nullopt;
  std::string id;
  // The loop does not stop at a match, so the last text wins: {"page_id":"a","PAGE_ID":"b"} gives
  // "b". A null member is passed over and keeps an earlier id.
  for (auto& kv : v.as_object()) {
    if (!cjson::foldEqual(std::string_view(kv.key().data(), kv.key().size()), "page_id")) continue;
    if (kv.value().is_null()) continue;
    if (!kv.value().is_string()) return std::nullopt;
    id = std::string(kv.value().get_string());
  }
  return id;
}

}  // namespace

PageConfigCheck ValidatePageChannelConfig(db::Querier& q, std::string_view user_id, std::string_view config) {
  auto ok = perm::Has(user_id, "manage_content");
  // The permission comes before the config is parsed, so a user without it learns nothing about
  // which pages exist.
  if (!ok) return {"", "INTERNAL_ERROR", "Permission check failed"};
  if (!*ok) return {"", "FORBIDDEN", std::string(kForbidden)};
  return CanonicalPageChannelConfig(q, config);
}

PageConfigCheck CanonicalPageChannelConfig(db::Querier& q, std::string_view config) {
  auto id = read_page_id(config);
  if (!id || id->empty()) return {"", "BAD_REQUEST", std::string(kNeedsPageID)};
  auto page = db::find<db::Page>(q, *id);
  if (!page || !*page) return {"", "BAD_REQUEST", std::string(kPageNotFound)};
  // Built from the id alone and serialized anew, which drops the spacing and spelling of the
  // input.
  return {json::serialize(json::object{{"page_id", *id}}), "", ""};
}

int PageChannelConfigStatus(std::string_view code) {
  if (code == "FORBIDDEN") return 403;
  if (code == "INTERNAL_ERROR") return 500;
  return 400;
}

std::string PageConfigPageID(std::string_view config) {
  if (config.empty()) return {};
  auto id = read_page_id(config);
  return id ? *id : std::string();
}

}  // namespace qirova::channels
