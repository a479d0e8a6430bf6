/*
 * Implements the admin operations on hosted pages: create, replace the archive, edit, switch
 * external access, delete, list and show view statistics. A page is a database row plus a
 * directory named by its id under pages_dir, and much of the code keeps the two in step. New
 * content is extracted into a ".staging" sibling and renamed into place, so a bad archive does not
 * touch the live site. Failures travel back as refusals with a status, a code and a text, and
 * successful changes end with an audit record.
 */
#include "pages/admin.h"

#include <array>
#include <filesystem>
#include <functional>
#include <mutex>

#include "admin/upload_gate.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/timeutil.h"
#include "db/record.h"
#include "pages/site.h"
#include "utils/file_cleanup.h"

namespace qirova::pages {
namespace json = boost::json;
namespace fs = std::filesystem;
using admin::Outcome;
using admin::refuse;

namespace {

// Used both when checking that an upload may serve as a thumbnail and when releasing one, so the
// two must agree on the purpose.
const std::vector<std::string> kThumbPurposes = {"page_thumbnail"};

// Replacements of one page run one at a time (a lock per id hash).
std::mutex& pageLock(const std::string& id) {
  // A fixed pool, so memory does not grow with the number of pages. Ids whose hashes share a
  // remainder, such as 2 and 66, share a mutex and merely wait for each other. The locks work
  // within this process only.
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(id) % locks.size()];
}

admin::Refusal bad(std::string_view text) { return refuse(400, "BAD_REQUEST", text); }
// The details repeat the slug in conflict, which callers pass in its validated form rather than as
// typed.
admin::Refusal slugTaken(const std::string& slug) {
  admin::Refusal r = refuse(409, "CONFLICT", "slug already in use");
  r.details = json::object{{"slug", slug}};
  return r;
}
admin::Refusal pageNotFound() { return refuse(404, "NOT_FOUND", "Page not found"); }

// Expects trimmed text, otherwise a title of blanks would count as non-empty. The limit is
// measured by utf8_length, not in bytes.
bool validTitle(std::string_view t) { return !t.empty() && str::utf8_length(t) <= 80; }

// An empty list becomes JSON null rather than an empty array, so clients must accept both null and
// an array.
json::value samples(const std::vector<std::string>& s) {
  if (s.empty()) return nullptr;
  json::array a;
  for (auto& x : s) a.emplace_back(x);
  return a;
}

json::object installedBody(const db::Page& p, const ExtractResult& res) {
  return json::object{
      {"page", db::to_json(p)}, {"skipped_count", res.skipped_count}, {"skipped_samples", samples(res.skipped)}};
}

// Failure is logged and not returned, so callers carry on with their own answer. A directory that
// does not exist is not an error for remove_all.
void removeDir(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) log::warn("[page] failed to remove " + dir + ": " + ec.message());
}

// An empty url means the page had no thumbnail, or that the change kept it, and does nothing.
void releaseThumbnail(const AdminDeps& d, const std::string& url) {
  if (url.empty()) return;
  utils::remove_dropped_uploads(*d.db, d.upload_dir, nullptr, {utils::dropped(url, "", kThumbPurposes)});
}

// The site extracted into `staging` (removed again on failure).
Outcome<ExtractResult> extract(const std::string& archive, const std::string& staging) {
  auto res = ExtractPageZip(archive, staging);
  if (res) return std::move(*res);
  removeDir(staging);
  // The server flag separates the two kinds of failure: a fault of the archive is answered with
  // 400 and its own text, a fault on this side is logged in detail and answered with a general
  // 500.
  if (!res.error().server) return std::unexpected(bad(res.error().text));
  log::error("[page] extraction failed: " + res.error().text);
  return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to extract page"));
}

// The row as stored now (the `fallback` when it cannot be read back).
db::Page readBack(db::Db& db, db::Page fallback) {
  // Read again so that the answer shows the columns as the database holds them, timestamps
  // included. A failed read does not turn a completed change into an error.
  if (auto back = db::find<db::Page>(db, fallback.id); back && *back) return std::move(**back);
  return fallback;
}

// Leaves out the page named by other_than, so a page does not conflict with its own slug; an empty
// string leaves out none.
Result<bool> slugInUse(db::Querier& q, const std::string& slug, const std::string& other_than) {
  auto n = q.scalar_int("SELECT COUNT(*) FROM pages WHERE slug = ? AND id != ?", slug, other_than);
  if (!n) return std::unexpected(n.error());
  return *n && **n > 0;
}

// Swaps the staged site in: live -> .old, staging -> live, .old removed.
Outcome<void> swapInPlace(const std::string& live) {
  // The three directories are siblings, so each rename stays within one parent directory and moves
  // no file contents.
  std::string staging = live + ".staging", old = live + ".old";
  std::error_code ec;
  // A leftover .old must go first, because a directory cannot be renamed onto one that is not
  // empty.
  fs::remove_all(old, ec);
  bool had_live = fs::exists(live, ec);
  // Without a live directory there is nothing to set aside, and the staged site is simply
  // installed.
  if (had_live) {
    fs::rename(live, old, ec);
    if (ec) {
      log::error("[page] rotate " + live + ": " + ec.message());
      removeDir(staging);
      return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to rotate page dir"));
    }
  }
  fs::rename(staging, live, ec);
  if (ec) {
    log::error("[page] install " + live + ": " + ec.message());
    std::error_code back;
    // Puts the previous site back, so a failed install does not leave the page without content.
    if (had_live) fs::rename(old, live, back);
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to install new page dir"));
  }
  removeDir(old);
  return {};
}

// The row of a new page: the slug checked again and the insert in one transaction.
Outcome<void> insertPage(const AdminDeps& d, const db::Page& p) {
  // Set inside the transaction and tested before its status, because a taken slug also ends the
  // transaction as failed and would otherwise be answered with 500 instead of 409.
  bool taken = false;
  auto st = d.db->transaction([&](db::Tx& tx) -> Status {
    auto in_use = slugInUse(tx, p.slug, p.id);
    if (!in_use) return std::unexpected(in_use.error());
    if ((taken = *in_use)) return fail("page", "slug already in use");
    return db::insert(tx, p);
  });
  if (taken) return std::unexpected(slugTaken(p.slug));
  if (!st) {
    log::error("[page] insert page row: " + st.error().message);
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to create page row"));
  }
  return {};
}

}  // namespace

Outcome<db::Page> FindPage(db::Db& db, const admin::Actor&, const std::string& id) {
  auto p = db::find<db::Page>(db, id);
  if (!p) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to query page"));
  // The outer result tells whether the query worked, the inner optional whether a row was found.
  if (!*p) return std::unexpected(pageNotFound());
  return std::move(**p);
}

namespace {
// The create's checks in the order the route answers them.
Outcome<db::Page> checkNewPage(const AdminDeps& d, const NewPage& in) {
  db::Page p;
  p.title = std::string(str::trim(in.title));
  if (!validTitle(p.title)) return std::unexpected(bad("title required, max 80 chars"));
  p.description = std::string(str::trim(in.description));
  if (str::utf8_length(p.description) > 500) return std::unexpected(bad("description max 500 chars"));
  auto slug = ValidateSlug(in.slug);
  if (!slug) return std::unexpected(bad(slug.error()));
  p.slug = *slug;
  // An early answer that spares the extraction. A failed query is passed over here, since
  // insertPage repeats the test inside its transaction.
  if (auto taken = slugInUse(*d.db, p.slug, ""); taken && *taken) return std::unexpected(slugTaken(p.slug));
  if (!in.archive) return std::unexpected(bad("zip file required (field name: zip)"));
  return p;
}
}  // namespace

// Works in the order checks, extraction, thumbnail, rename, row. Each later step that fails
// removes the directory made before it. No page lock is taken, as the id is fresh and no other
// request knows it yet.
Outcome<json::object> CreatePage(const AdminDeps& d, const admin::Actor& actor, const NewPage& in) {
  auto p = checkNewPage(d, in);
  if (!p) return std::unexpected(p.error());
  p->id = crypto::uuid_v4();
  std::string live = d.pages_dir + "/" + p->id, staging = live + ".staging";
  auto res = extract(*in.archive, staging);
  if (!res) return std::unexpected(res.error());
  auto thumb = CheckThumbnail(in.thumbnail_url);
  // An invalid thumbnail url and one the actor does not own end in the same variable, so a single
  // branch below cleans up the staged files for both.
  auto owned = thumb ? admin::RequireOwnedUpload(*d.db, actor, "thumbnail_url", *thumb, "", actor.user_id, kThumbPurposes)
                     : std::unexpected(bad(thumb.error()));
  if (!owned) {
    removeDir(staging);
    return std::unexpected(owned.error());
  }
  std::error_code ec;
  // The live path appears in one step with its content complete.
  fs::rename(staging, live, ec);
  if (ec) {
    log::error("[page] install " + live + ": " + ec.message());
    removeDir(staging);
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to install new page dir"));
  }
  p->thumbnail_url = *thumb;
  p->size_bytes = res->written_bytes;
  p->file_count = res->written_count;
  p->created_by = p->updated_by = actor.user_id;
  // The row comes last, so a page is not listed before its files are in place; if the insert
  // fails, the directory is removed again.
  if (auto st = insertPage(d, *p); !st) {
    removeDir(live);
    // The thumbnail is released after a server error only. On a slug conflict it stays, so the
    // same upload can be sent again with another slug.
    if (st.error().status == 500) releaseThumbnail(d, *thumb);
    return std::unexpected(st.error());
  }
  *p = readBack(*d.db, std::move(*p));
  admin::audit(*d.db, actor, "create_page", "page", p->id,
               "slug=" + p->slug + ", title=" + p->title + ", size=" + std::to_string(p->size_bytes) +
                   ", files=" + std::to_string(p->file_count));
  return installedBody(*p, *res);
}

// The caller supplies a row it has already read, which may be out of date by now; the row count of
// the UPDATE shows whether the page still exists.
Outcome<json::object> ReplacePageArchive(const AdminDeps& d, const admin::Actor& actor, const db::Page& page,
                                         const std::string& archive) {
  std::string live = d.pages_dir + "/" + page.id, staging = live + ".staging";
  // Covers extraction, swap and row update, because two replacements of one page would otherwise
  // write into the same staging directory.
  std::lock_guard lk(pageLock(page.id));
  // Clears what an earlier, interrupted or failed replacement may have left, so old files do not
  // mix with the new site.
  removeDir(staging);
  auto res = extract(archive, staging);
  if (!res) return std::unexpected(res.error());
  if (auto swapped = swapInPlace(live); !swapped) return std::unexpected(swapped.error());
  auto upd = d.db->exec("UPDATE pages SET size_bytes = ?, file_count = ?, updated_by = ?, updated_at = ? WHERE id = ?",
                        res->written_bytes, res->written_count, actor.user_id, db::time_text(time::now()), page.id);
  if (!upd) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to update page size"));
  if (*upd == 0) {
    // Deleted while its archive was replaced: the site installed meanwhile goes too.
    removeDir(live);
    return std::unexpected(pageNotFound());
  }
  db::Page p = readBack(*d.db, page);
  admin::audit(*d.db, actor, "replace_page_zip", "page", p.id,
               "size=" + std::to_string(res->written_bytes) + ", files=" + std::to_string(res->written_count) +
                   ", skipped=" + std::to_string(res->skipped_count));
  return installedBody(p, *res);
}

namespace {

// What checkChanges hands to writeChanges and to the steps after the transaction.
struct PageUpdate {
  // Column and value pairs in the order they appear in the UPDATE. The column names go into the
  // SQL text, so they must be fixed literals, never request input.
  std::vector<std::pair<std::string, db::Value>> set;
  std::string names;     // the changed columns, for the audit row
  std::string released;  // the thumbnail the change drops
};

// The changes' checks against the stored row, in the route's order.
Outcome<PageUpdate> checkChanges(db::Querier& q, const admin::Actor& actor, const db::Page& page,
                                 const PageChanges& c) {
  PageUpdate u;
  // Always present, so the set is never empty and the audit names start with it even when the
  // request changes nothing else.
  u.set.push_back({"updated_by", actor.user_id});
  if (c.title) {
    std::string t(str::trim(*c.title));
    if (!validTitle(t)) return std::unexpected(bad("title required, max 80 chars"));
    u.set.push_back({"title", t});
  }
  if (c.description) {
    std::string t(str::trim(*c.description));
    if (str::utf8_length(t) > 500) return std::unexpected(bad("description max 500 chars"));
    u.set.push_back({"description", t});
  }
  if (c.slug) {
    auto s = ValidateSlug(*c.slug);
    if (!s) return std::unexpected(bad(s.error()));
    // Sending the stored slug again is no change: the lookup is skipped and the column stays out
    // of the UPDATE and the audit names.
    if (*s != page.slug) {
      auto taken = slugInUse(q, *s, page.id);
      if (!taken) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to update page"));
      if (*taken) return std::unexpected(slugTaken(*s));
      u.set.push_back({"slug", *s});
    }
  }
  if (c.thumbnail_url) {
    // The stored url is passed along as the current value, next to the requested one.
    if (auto owned = admin::RequireOwnedUpload(q, actor, "thumbnail_url", *c.thumbnail_url, page.thumbnail_url,
                                               actor.user_id, kThumbPurposes);
        !owned)
      return std::unexpected(owned.error());
    if (*c.thumbnail_url != page.thumbnail_url) {
      u.set.push_back({"thumbnail_url", *c.thumbnail_url});
      // Only noted here; the release waits until the transaction has succeeded.
      u.released = page.thumbnail_url;
    }
  }
  // A change of title and slug gives "updated_by title slug".
  for (auto& [col, v] : u.set) u.names += (u.names.empty() ? "" : " ") + col;
  return u;
}

// One UPDATE of the checked columns; a slug another page took meanwhile is a conflict.
Outcome<void> writeChanges(db::Querier& q, const std::string& id, const PageUpdate& u,
                           const std::optional<std::string>& slug) {
  std::string sql = "UPDATE pages SET ";
  std::vector<db::Value> args;
  // For a changed title the text becomes "UPDATE pages SET updated_by = ?, title = ?, updated_at =
  // ? WHERE id = ?". The arguments are pushed in that same order, with the time and the id last.
  for (auto& [col, v] : u.set) {
    sql += col + " = ?, ";
    args.push_back(v);
  }
  sql += "updated_at = ? WHERE id = ?";
  args.emplace_back(db::time_text(time::now()));
  args.emplace_back(id);
  auto upd = q.exec_v(sql, args);
  if (upd) return {};
  // SQLite names the broken constraint in its message, and slug is taken as the cause. Validating
  // again yields the normalized form for the answer; the dereference relies on checkChanges having
  // accepted this same slug.
  if (slug && upd.error().message.find("UNIQUE") != std::string::npos) return std::unexpected(slugTaken(*ValidateSlug(*slug)));
  return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to update page"));
}

}  // namespace

Outcome<json::object> UpdatePage(const AdminDeps& d, const admin::Actor& actor, const std::string& id,
                                 const std::optional<PageChanges>& changes) {
  // The transaction can return only a Status, so the refusal meant for the client is kept here and
  // a generic failure ends the transaction.
  std::optional<admin::Refusal> refused;
  PageUpdate u;
  db::Page before;
  auto refuseWith = [&](admin::Refusal r) -> Status {
    refused = std::move(r);
    return fail("page", "refused");
  };
  // The row read, checked and written in one transaction.
  auto st = d.db->transaction([&](db::Tx& tx) -> Status {
    auto p = db::find<db::Page>(tx, id);
    if (!p) return refuseWith(refuse(500, "INTERNAL_ERROR", "Failed to query page"));
    if (!*p) return refuseWith(pageNotFound());
    // Tested after the lookup, so an unknown page is answered with 404 even when the body is
    // invalid too.
    if (!changes) return refuseWith(bad("Invalid request body"));
    before = **p;
    auto checked = checkChanges(tx, actor, **p, *changes);
    if (!checked) return refuseWith(checked.error());
    u = std::move(*checked);
    if (auto w = writeChanges(tx, id, u, changes->slug); !w) return refuseWith(w.error());
    return {};
  });
  // Must come before the test of st, which has failed as well in this case and would hide the
  // specific refusal behind a general 500.
  if (refused) return std::unexpected(*refused);
  if (!st) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to update page"));
  // Runs after the row has stopped naming the old thumbnail. If the thumbnail did not change, the
  // string is empty and nothing happens.
  releaseThumbnail(d, u.released);
  db::Page p = readBack(*d.db, std::move(before));
  admin::audit(*d.db, actor, "update_page", "page", p.id, "fields=[" + u.names + "]");
  return json::object{{"page", db::to_json(p)}};
}

// An empty enabled stands for an unusable request body and is refused after the page lookup, so a
// missing page takes precedence.
Outcome<json::object> SetPageExternal(const AdminDeps& d, const admin::Actor& actor, const std::string& id,
                                      std::optional<bool> enabled) {
  auto page = FindPage(*d.db, actor, id);
  if (!page) return std::unexpected(page.error());
  if (!enabled) return std::unexpected(bad("Invalid request body"));
  auto upd = d.db->exec("UPDATE pages SET external_access = ?, updated_by = ?, updated_at = ? WHERE id = ?",
                        int64_t(*enabled ? 1 : 0), actor.user_id, db::time_text(time::now()), id);
  if (!upd) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to update external access"));
  // The page was found above, so no matching row means it was deleted in between.
  if (*upd == 0) return std::unexpected(pageNotFound());
  db::Page p = readBack(*d.db, std::move(*page));
  admin::audit(*d.db, actor, "set_page_external", "page", p.id, *enabled ? "enabled=true" : "enabled=false");
  return json::object{{"page", db::to_json(p)}};
}

// A page that channels still refer to is not deleted. That case returns as a value with blocking
// filled, not as a refusal, so callers must look at blocking before reporting success.
Outcome<PageDeletion> DeletePage(const AdminDeps& d, const admin::Actor& actor, const std::string& id) {
  auto page = FindPage(*d.db, actor, id);
  if (!page) return std::unexpected(page.error());
  PageDeletion out;
  bool gone = false;
  auto st = d.db->transaction([&](db::Tx& tx) -> Status {
    // Checked in the same transaction as the deletes, so the references found are those in force
    // when the row goes.
    auto r = ChannelsReferencingPage(tx, id);
    if (!r) return std::unexpected(r.error());
    if (!r->empty()) {
      out.blocking = std::move(*r);
      return fail("page", "page is referenced by channels");
    }
    if (auto e = tx.exec("DELETE FROM page_view_dailies WHERE page_id = ?", id); !e) return std::unexpected(e.error());
    auto e = tx.exec("DELETE FROM pages WHERE id = ?", id);
    if (!e) return std::unexpected(e.error());
    gone = *e == 0;
    return {};
  });
  // Tested before st, because finding references also ends the transaction as failed.
  if (!out.blocking.empty()) return out;
  if (!st) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to delete page row"));
  if (gone) return std::unexpected(pageNotFound());  // deleted by another request meanwhile
  // The view tracker is optional and may be null.
  if (d.views) d.views->ForgetPage(id);
  std::error_code ec;
  // Files go after the row, so a refused or failed delete leaves the site intact. An error here is
  // logged only, as the page itself is already gone.
  fs::remove_all(d.pages_dir + "/" + id, ec);
  if (ec) log::warn("[page] failed to remove page dir " + id + ": " + ec.message());
  releaseThumbnail(d, page->thumbnail_url);
  admin::audit(*d.db, actor, "delete_page", "page", id, "slug=" + page->slug);
  return out;
}

namespace {
// SUM over no rows is NULL, which COALESCE turns into 0 for a page without views. A failed query
// gives 0 too.
int64_t sumViewsSince(db::Db& db, const std::string& id, const std::string& since) {
  auto n = db.scalar_int(
      "SELECT COALESCE(SUM(pv_internal) + SUM(pv_external), 0) FROM page_view_dailies WHERE page_id = ? AND date >= ?",
      id, since);
  return n && *n ? **n : 0;
}
}  // namespace

Outcome<json::array> ListPages(db::Db& db, const admin::Actor&) {
  auto pages = db::select<db::Page>(db, "ORDER BY created_at DESC");
  if (!pages) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to query pages"));
  // Computed once before the loop, so all pages are counted from the same date even if midnight
  // passes meanwhile.
  std::string since = UTCDateDaysAgo(7);
  json::array out;
  for (auto& p : *pages) {
    json::object o = db::to_json(p);
    auto refs = db.scalar_int("SELECT COUNT(*) FROM channels WHERE " + std::string(kPageRefCondition),
                              PageRefPattern(p.id));
    // A failed count shows as 0 instead of failing the whole list.
    o["ref_channel_count"] = refs && *refs ? **refs : 0;
    o["pv_7d"] = sumViewsSince(db, p.id, since);
    out.push_back(std::move(o));
  }
  return out;
}

Outcome<json::object> PageStats(db::Db& db, const admin::Actor& actor, const std::string& id,
                                const std::string& range) {
  auto page = FindPage(db, actor, id);
  if (!page) return std::unexpected(page.error());
  // "all" sets no lower date, "30d" goes back 30 days, and any other value falls back to 7.
  Result<std::vector<db::PageViewDaily>> r =
      range == "all" ? db::select<db::PageViewDaily>(db, "WHERE page_id = ? ORDER BY date ASC", page->id)
                     : db::select<db::PageViewDaily>(db, "WHERE page_id = ? AND date >= ? ORDER BY date ASC",
                                                     page->id, UTCDateDaysAgo(range == "30d" ? 30 : 7));
  if (!r) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to query stats"));
  // Both totals are summed from the rows sent as daily, so they match the listed days and cover
  // the chosen range, not the page's whole life.
  int64_t internal = 0, external = 0;
  json::array daily;
  for (auto& row : *r) {
    internal += row.pv_internal;
    external += row.pv_external;
    daily.push_back(db::to_json(row));
  }
  return json::object{{"page_id", id},
                      {"daily", std::move(daily)},
                      {"total_internal", internal},
                      {"total_external", external},
                      {"range", range}};
}

json::array PageRefsJSON(const std::vector<PageRef>& refs) {
  json::array a;
  for (auto& r : refs) a.push_back(json::object{{"id", r.id}, {"name", r.name}, {"group_id", r.group_id}});
  return a;
}

}  // namespace qirova::pages
