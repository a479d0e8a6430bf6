/*
 * Works out which upload files the database still refers to, so that callers can tell which names
 * may go. Names are turned into "/uploads/" URLs and looked up in chunks in plain URL columns,
 * live attachments and older message URLs, while theme backgrounds are JSON and are decoded row by
 * row. Matches are returned as lower-cased names without the prefix. drop_names_in_use builds on
 * that lookup and treats a file, its thumbnail and its preview as one group;
 * all_referenced_upload_names collects names instead of testing given ones.
 */
#include "db/upload_refs.h"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "common/encoding.h"
#include "db/upload_urls.h"
#include "db/uploads.h"

namespace qirova::db {
namespace {

constexpr std::string_view kPrefix = "/uploads/";
// The attachment query binds each URL three times, so a full chunk means 900 values in one
// statement; SQLite limits that number.
constexpr size_t kUrlChunk = 300;

// A table and column whose whole value is compared with the URLs. Both are pasted into the SQL as
// identifiers, which cannot be bound as values.
struct Source {
  std::string_view table;
  std::string_view column;
};
// Fixed identifiers of the schema (never user input).
constexpr Source kSources[] = {
    {"users", "avatar_url"},      {"users", "banner_url"},     {"badges", "icon"},
    {"sticker_packs", "icon_url"}, {"stickers", "file_url"},    {"stickers", "thumbnail_url"},
    {"sound_packs", "icon_url"},  {"sounds", "file_url"},      {"pages", "thumbnail_url"},
    {"server_settings", "value"}, {"hub_credentials", "icon_path"}, {"hub_credentials", "prev_icon_path"},
};

// Live attachment rows naming one of the bound URLs (scans the attachments once per chunk).
constexpr std::string_view kAttachmentsNaming =
    "SELECT url, thumbnail_url, preview_url FROM message_attachments WHERE evicted_at IS NULL AND "
    "(lower(url) IN ({0}) OR lower(thumbnail_url) IN ({0}) OR lower(preview_url) IN ({0}))";
// Legacy attachment URLs naming one of them, unless the matching attachment row was evicted
// (idx_messages_attachment_url serves the exact forms).
constexpr std::string_view kLegacyNaming =
    "SELECT m.attachment_url FROM messages m WHERE m.attachment_url IS NOT NULL AND m.attachment_url != '' AND "
    "m.attachment_url IN ({0}) AND NOT EXISTS (SELECT 1 FROM "
    "message_attachments e WHERE e.message_id = m.id AND e.url = m.attachment_url AND e.evicted_at IS NOT NULL)";

}  // namespace

Result<std::string> theme_background_image(std::string_view background) {
  // No background, a JSON null and an object without image_url all succeed with an empty string;
  // only malformed input is an error.
  if (background.empty()) return std::string();
  boost::system::error_code ec;
  auto v = boost::json::parse(background, ec);
  if (ec) return fail("theme background: " + ec.message());
  if (v.is_null()) return std::string();
  if (!v.is_object()) return fail("theme background: not a JSON object");
  std::string out;
  // Member names match without regard to case; the last match wins.
  for (const auto& kv : v.get_object()) {
    if (!str::iequals(kv.key(), "image_url")) continue;
    // A null also cancels an image_url found earlier in the same object.
    if (kv.value().is_null()) out.clear();
    else if (kv.value().is_string()) out = std::string(kv.value().get_string());
    else return fail("theme background: image_url is not a string");
  }
  return out;
}

Result<std::unordered_set<std::string>> upload_names_in_use(Querier& q, const std::vector<std::string>& names) {
  std::unordered_set<std::string> used;
  if (names.empty()) return used;
  // For "Cat.PNG", `urls` gets "/uploads/cat.png" and `exact` gets that as well as
  // "/uploads/Cat.PNG". The sets drop repeats, so names differing only in case share one entry in
  // `urls`.
  std::vector<std::string> urls, exact;  // lower-cased; as given and lower-cased
  std::unordered_set<std::string> url_set, exact_set;
  for (const auto& n : names) {
    std::string u = std::string(kPrefix) + str::lower(n);
    if (url_set.insert(u).second) urls.push_back(u);
    // `u` is moved from here, which is fine because `urls` already holds its own copy.
    for (std::string e : {std::string(kPrefix) + n, std::move(u)})
      if (exact_set.insert(e).second) exact.push_back(std::move(e));
  }
  auto add_value = [&](std::string_view v) {
    // Ignores values outside the uploads folder and the bare prefix with no name after it.
    if (v.starts_with(kPrefix) && v.size() > kPrefix.size()) used.insert(str::lower(v.substr(kPrefix.size())));
  };
  for (size_t i = 0; i < urls.size(); i += kUrlChunk) {
    size_t n = std::min(kUrlChunk, urls.size() - i);
    std::vector<Value> args(urls.begin() + i, urls.begin() + i + n);
    // The column is lower-cased in SQL and the URLs beforehand, so the stored spelling does not
    // matter.
    for (const auto& s : kSources) {
      auto st = q.query_v(fmt::format("SELECT \"{1}\" FROM \"{0}\" WHERE lower(\"{1}\") IN ({2})", s.table, s.column,
                                      placeholders(n)),
                          args, [&](const Row& r) { add_value(r.text_view(0)); });
      if (!st) return fail(st.error());
    }
    std::vector<Value> thrice;
    // The placeholder list appears three times in the statement, once per column, so the values
    // are repeated in the same order.
    for (int k = 0; k < 3; ++k) thrice.insert(thrice.end(), args.begin(), args.end());
    auto st = q.query_v(fmt::format(fmt::runtime(kAttachmentsNaming), placeholders(n)), thrice, [&](const Row& r) {
      // A row is found when any one of its columns matches; the others may name files nobody asked
      // about, so each is checked again.
      for (int c = 0; c < 3; ++c)
        if (url_set.contains(str::lower(r.text_view(c)))) add_value(r.text_view(c));
    });
    if (!st) return fail(st.error());
  }
  // Separate chunks, since `exact` can hold up to twice as many URLs as `urls` and is compared
  // without lower-casing the column.
  for (size_t i = 0; i < exact.size(); i += kUrlChunk) {
    size_t n = std::min(kUrlChunk, exact.size() - i);
    std::vector<Value> args(exact.begin() + i, exact.begin() + i + n);
    auto st = q.query_v(fmt::format(fmt::runtime(kLegacyNaming), placeholders(n)), args,
                        [&](const Row& r) { add_value(r.text_view(0)); });
    if (!st) return fail(st.error());
  }
  // The URL sits inside JSON, so it cannot go into an IN list; every non-empty background is read
  // once, outside the chunk loops.
  auto st = q.query("SELECT background FROM themes WHERE background IS NOT NULL AND background != '' AND "
                    "background != '{}'",
                    [&](const Row& r) {
                      auto img = theme_background_image(r.text_view(0));
                      if (!img) return;  // an undecodable background protects nothing
                      if (url_set.contains(str::lower(*img))) add_value(*img);
                    });
  if (!st) return fail(st.error());
  return used;
}

Result<std::vector<std::string>> drop_names_in_use(Querier& q, std::vector<std::string> names) {
  if (names.empty()) return names;
  // The group that stays or goes together: the name itself and the thumbnail and preview names
  // derived from it.
  auto targets_of = [](const std::string& n) {
    return std::vector<std::string>{n, conventional_thumb_name(n), conventional_preview_name(n)};
  };
  std::vector<std::string> all;
  for (const auto& n : names)
    for (auto& t : targets_of(n)) all.push_back(std::move(t));
  // One lookup for all groups, instead of one for every name.
  auto used = upload_names_in_use(q, all);
  if (!used) return fail(used.error());
  std::unordered_set<std::string> staying;  // lower-cased names whose files stay
  for (const auto& n : names) {
    bool in_use = false;
    // One used member is enough: if only the thumbnail of a name is referenced, the name itself
    // stays too.
    for (const auto& t : targets_of(n)) in_use = in_use || used->contains(str::lower(t));
    if (!in_use) continue;
    for (const auto& t : targets_of(n)) staying.insert(str::lower(t));
  }
  // Done after all groups are known, so a listed thumbnail stays even if it comes before the file
  // whose group keeps it.
  std::erase_if(names, [&](const std::string& n) { return staying.contains(str::lower(n)); });
  return names;
}

Result<std::vector<std::string>> all_referenced_upload_names(Querier& q) {
  auto set = UploadNameSet::referenced();
  auto st = q.query("SELECT url, thumbnail_url, preview_url FROM message_attachments WHERE evicted_at IS NULL",
                    [&](const Row& r) { set.add_row(r.text_view(0), r.text_view(1), r.text_view(2)); });
  if (!st) return fail(st.error());
  // Adds URLs kept on the message itself, except where an attachment row of that message with the
  // same URL was evicted.
  st = q.query(
      "SELECT m.attachment_url FROM messages m WHERE m.attachment_url IS NOT NULL AND m.attachment_url != '' AND "
      "NOT EXISTS (SELECT 1 FROM message_attachments a WHERE a.message_id = m.id AND a.url = m.attachment_url AND "
      "a.evicted_at IS NOT NULL)",
      [&](const Row& r) { set.add_url(r.text_view(0)); });
  if (!st) return fail(st.error());
  // Reached only when both queries succeeded, so a caller never gets a partial list that would
  // make used files look unreferenced.
  return set.take();
}

}  // namespace qirova::db
