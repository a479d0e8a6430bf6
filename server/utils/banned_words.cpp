/*
 * Checks message text against the banned-word list in server_settings and writes the log rows. A
 * check reads four settings, turns the JSON list into a WordFilter and applies it to the text. Two
 * caches shorten this path: the settings, valid until their table changes, and the last compiled
 * list, keyed by its source text. Each has its own mutex, which is released while settings are
 * read or a list is compiled.
 */
#include "utils/banned_words.h"

#include <memory>
#include <mutex>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "common/encoding.h"
#include "common/log.h"
#include "db/record.h"
#include "db/schema_channels.h"
#include "utils/word_filter.h"

namespace qirova::utils {
namespace json = boost::json;
namespace {

// An empty optional means that the row does not exist or could not be read; CheckBannedWords then
// uses a default or treats the check as off.
struct Settings {
  std::optional<std::string> enabled, list, action, replacement;
};

Settings read_settings_now(db::Querier& q) {
  Settings s;
  (void)q.query(
      "SELECT `key`, value FROM server_settings WHERE `key` IN ('banned_words_enabled', 'banned_words', "
      "'banned_words_action', 'banned_words_replacement')",
      [&](const db::Row& r) {
        // A NULL value becomes an empty string, which CheckBannedWords treats like a missing row.
        std::string k = r.text(0), v = r.is_null(1) ? "" : r.text(1);
        if (k == "banned_words_enabled") s.enabled = v;
        else if (k == "banned_words") s.list = v;
        else if (k == "banned_words_action") s.action = v;
        else s.replacement = v;
      });
  return s;
}

// The four rows as last read through the process connection, valid while no row of
// server_settings changed through it (every settings write goes through it), so a
// warm send reads nothing. Other queriers (a caller's transaction) read directly.
Settings read_settings(db::Querier& q) {
  auto* d = dynamic_cast<db::Db*>(&q);
  if (!d) return read_settings_now(q);
  static std::mutex mu;
  static db::Db* bound = nullptr;
  static std::shared_ptr<const db::TableWatch> watch;
  static uint64_t generation = 0;
  static std::optional<Settings> held;
  uint64_t gen = 0;
  {
    std::lock_guard lk(mu);
    // When another Db object asks, the held settings are dropped and a watch on that object
    // replaces the old one.
    if (bound != d || !watch) {
      bound = d;
      watch = d->watch_tables({"server_settings"});
      held.reset();
    }
    // Taken before the read. If a write moves the generation from 7 to 8 meanwhile, the comparison
    // below fails: the fresh values are returned but not kept, and the next call reads again.
    gen = watch->generation();
    if (held && generation == gen) return *held;
  }
  Settings fresh = read_settings_now(q);
  std::lock_guard lk(mu);
  // Kept only when nothing changed while it was read.
  if (bound == d && watch->generation() == gen) {
    held = fresh;
    generation = gen;
  }
  return fresh;
}

// A member of an entry object: the exact key, else one that differs only in case.
const json::value* member(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key)) return v;
  for (const auto& kv : o)
    if (str::iequals(kv.key(), key)) return &kv.value();
  return nullptr;
}

// One malformed entry fails the whole list. Null entries are skipped, and a null or absent member
// leaves its field at the default.
Result<std::vector<BannedWordEntry>> parse_list(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return fail(ec.message());
  if (!v.is_array()) return fail("the value is not a JSON array");
  std::vector<BannedWordEntry> out;
  for (const auto& item : v.as_array()) {
    if (item.is_null()) continue;
    if (!item.is_object()) return fail("an entry is not an object");
    BannedWordEntry e;
    // The null pointer marks "match", which is stored not as text but as a flag: "exact" sets it,
    // any other string clears it.
    for (auto [key, field] : {std::pair{"word", &e.word}, std::pair{"match", static_cast<std::string*>(nullptr)}}) {
      const json::value* m = member(item.as_object(), key);
      if (!m || m->is_null()) continue;
      if (!m->is_string()) return fail(std::string("the ") + key + " of an entry is not a string");
      if (field) *field = std::string(m->as_string());
      else e.exact = m->as_string() == "exact";
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The compiled list, kept while the stored text stays the same.
struct Compiled {
  std::string source;
  std::shared_ptr<const WordFilter> filter;  // null: the text does not parse
  std::string error;
};

// Compiles outside the lock, so two threads may build the same list and the later one is kept. A
// text that fails to parse is kept too, with its error, so it is not parsed again on each call.
// The shared pointer keeps a filter alive for its user after another list takes its place.
std::shared_ptr<const Compiled> compiled(const std::string& list_text) {
  static std::mutex mu;
  static std::shared_ptr<const Compiled> last;
  {
    std::lock_guard lk(mu);
    if (last && last->source == list_text) return last;
  }
  auto c = std::make_shared<Compiled>();
  c->source = list_text;
  auto entries = parse_list(list_text);
  if (entries) c->filter = std::make_shared<WordFilter>(std::move(*entries));
  else c->error = entries.error().message;
  std::lock_guard lk(mu);
  last = c;
  return c;
}

}  // namespace

BannedWordCheck CheckBannedWords(db::Querier& q, std::string_view text) {
  BannedWordCheck r;
  r.text = std::string(text);
  Settings s = read_settings(q);
  // Only the exact value "true" switches the check on. Returning here leaves action empty, which
  // tells the caller that the check is off.
  if (s.enabled != "true" || !s.list || s.list->empty()) return r;
  r.action = s.action && !s.action->empty() ? *s.action : "replace";
  std::string replacement = s.replacement && !s.replacement->empty() ? *s.replacement : "***";
  auto c = compiled(*s.list);
  if (!c->filter) {
    log::error("Failed to parse banned_words JSON: " + c->error);
    return r;
  }
  const bool replace = r.action == "replace";
  // Under any action but "replace" the filter only looks for words, so the replacement is not even
  // expanded.
  auto out = c->filter->apply(text, replace, replace ? expand_replacement(replacement) : std::string());
  if (out.words.empty()) return r;
  r.matched = true;
  r.words = std::move(out.words);
  r.text = std::move(out.text);
  return r;
}

void WriteBannedWordLog(db::Querier& q, std::string_view user_id, std::string_view target_type,
                        std::string_view target_id, std::string_view text, const std::vector<std::string>& words,
                        std::string_view action) {
  // The words are stored as one JSON array, so foo and bar become ["foo","bar"].
  json::array a;
  for (const auto& w : words) a.emplace_back(w);
  db::BannedWordLog row;
  row.user_id = user_id;
  row.target_type = target_type;
  row.target_id = target_id;
  row.original_content = text;
  row.matched_words = json::serialize(a);
  row.action = action;
  if (auto st = db::insert(q, row); !st) log::error("Failed to write banned word log: " + st.error().message);
}

}  // namespace qirova::utils
