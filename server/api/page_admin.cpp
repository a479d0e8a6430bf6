// The page administration routes: create from an archive, describe, replace the
// archive, open to the outside, inspect references and views, delete.
#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <mutex>

#include "api/form_intake.h"
#include "audit/audit.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/timeutil.h"
#include "db/record.h"
#include "db/schema_forum_ai.h"
#include "pages/refs.h"
#include "api/page_routes.h"
#include "pages/site.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "utils/file_cleanup.h"
#include "utils/upload_gate.h"

namespace qirova::api {
using namespace qirova::pages;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

const std::string kTooLarge = "zip too large (max 30 MB)";
const std::vector<std::string> kThumbPurposes = {"page_thumbnail"};

// Replacements of one page run one at a time (a lock per id hash).
std::mutex& pageLock(const std::string& id) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(id) % locks.size()];
}

void bad(http::Ctx& ctx, std::string_view text) { ctx.error(400, "BAD_REQUEST", text); }

std::optional<db::Page> loadPage(http::Ctx& ctx, db::Db& db) {
  auto p = db::find<db::Page>(db, std::string(ctx.param("id")));
  if (!p) {
    ctx.error(500, "INTERNAL_ERROR", "Failed to query page");
    return std::nullopt;
  }
  if (!*p) {
    ctx.error(404, "NOT_FOUND", "Page not found");
    return std::nullopt;
  }
  return std::move(**p);
}

json::value samples(const std::vector<std::string>& s) {
  if (s.empty()) return nullptr;
  json::array a;
  for (auto& x : s) a.emplace_back(x);
  return a;
}

void removeDir(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) log::warn("[page] failed to remove " + dir + ": " + ec.message());
}

void releaseThumbnail(http::Ctx& ctx, const PageRouteDeps& d, const std::string& url) {
  if (url.empty()) return;
  utils::remove_dropped_uploads(*d.db, d.upload_dir, &ctx, {utils::dropped(url, "", kThumbPurposes)});
}

bool validTitle(std::string_view t) { return !t.empty() && str::utf8_length(t) <= 80; }

// The archive part of a form streamed into `tmp`; false when the answer is written.
bool receiveArchive(http::Ctx& ctx, const PageRouteDeps& d, TempFile& tmp, std::vector<std::string> fields,
                    ReceivedForm& out) {
  if (auto declared = DeclaredBodyLength(ctx); declared && *declared > kMaxArchiveBytes + kFormOverhead) {
    bad(ctx, kTooLarge);
    return false;
  }
  auto form = ReceiveForm(ctx, tmp, d.tmp_dir,
                               FormSpec{.file_field = "zip",
                                             .body_cap = kMaxArchiveBytes + kFormOverhead,
                                             .file_cap = kMaxArchiveBytes,
                                             .keep_fields = std::move(fields)});
  if (!form) {
    const auto& code = form.error().code;
    if (code == kBodyTooLarge || code == kFileTooLarge) {
      bad(ctx, kTooLarge);
      return false;
    }
    if (code == kTempWrite) {
      log::error("[page] writing the received archive failed: " + form.error().message);
      ctx.error(500, "INTERNAL_ERROR", "failed to read zip");
      return false;
    }
    out = {};  // not a readable form: no fields and no archive
    return true;
  }
  out = std::move(*form);
  return true;
}

void answerExtractError(http::Ctx& ctx, const ExtractError& e) {
  if (!e.server) return bad(ctx, e.text);
  log::error("[page] extraction failed: " + e.text);
  ctx.error(500, "INTERNAL_ERROR", "Failed to extract page");
}

std::string field(const ReceivedForm& f, const std::string& name) {
  auto it = f.fields.find(name);
  return it == f.fields.end() ? std::string() : it->second;
}

void createPage(http::Ctx& ctx, const PageRouteDeps& d) {
  TempFile tmp;
  ReceivedForm form;
  if (!receiveArchive(ctx, d, tmp, {"title", "description", "slug", "thumbnail_url"}, form)) return;
  std::string title(str::trim(field(form, "title")));
  if (!validTitle(title)) return bad(ctx, "title required, max 80 chars");
  std::string description(str::trim(field(form, "description")));
  if (str::utf8_length(description) > 500) return bad(ctx, "description max 500 chars");
  auto slug = ValidateSlug(field(form, "slug"));
  if (!slug) return bad(ctx, slug.error());
  if (auto n = d.db->scalar_int("SELECT COUNT(*) FROM pages WHERE slug = ?", *slug); n && *n && **n > 0)
    return ctx.error(409, "CONFLICT", "slug already in use", {{"slug", *slug}});
  if (!form.file) return bad(ctx, "zip file required (field name: zip)");

  std::string id = crypto::uuid_v4();
  std::string live = d.pages_dir + "/" + id, staging = live + ".staging";
  auto res = ExtractPageZip(tmp.path(), staging);
  tmp.discard();
  if (!res) {
    removeDir(staging);
    return answerExtractError(ctx, res.error());
  }
  auto thumb = CheckThumbnail(field(form, "thumbnail_url"));
  if (!thumb) {
    removeDir(staging);
    return bad(ctx, thumb.error());
  }
  if (!utils::require_owned_upload(ctx, *d.db, "thumbnail_url", *thumb, "", ctx.user_id, kThumbPurposes)) {
    removeDir(staging);
    return;
  }
  std::error_code ec;
  fs::rename(staging, live, ec);
  if (ec) {
    log::error("[page] install " + live + ": " + ec.message());
    removeDir(staging);
    return ctx.error(500, "INTERNAL_ERROR", "Failed to install new page dir");
  }
  db::Page p;
  p.id = id;
  p.slug = *slug;
  p.title = title;
  p.description = description;
  p.thumbnail_url = *thumb;
  p.size_bytes = res->written_bytes;
  p.file_count = res->written_count;
  p.created_by = p.updated_by = ctx.user_id;
  if (auto st = db::insert(*d.db, p); !st) {
    log::error("[page] insert page row: " + st.error().message);
    removeDir(live);
    releaseThumbnail(ctx, d, *thumb);
    return ctx.error(500, "INTERNAL_ERROR", "Failed to create page row");
  }
  if (auto back = db::find<db::Page>(*d.db, id); back && *back) p = **back;
  (void)audit::write_audit_log(*d.db, ctx.user_id, "create_page", "page", id,
                               "slug=" + p.slug + ", title=" + p.title + ", size=" + std::to_string(p.size_bytes) +
                                   ", files=" + std::to_string(p.file_count),
                               ctx.client_ip);
  ctx.json(201, json::object{{"page", db::to_json(p)},
                             {"skipped_count", res->skipped_count},
                             {"skipped_samples", samples(res->skipped)}});
}

// Swaps the staged site in: live -> .old, staging -> live, .old removed.
bool swapInPlace(http::Ctx& ctx, const std::string& live) {
  std::string staging = live + ".staging", old = live + ".old";
  std::error_code ec;
  fs::remove_all(old, ec);
  bool had_live = fs::exists(live, ec);
  if (had_live) {
    fs::rename(live, old, ec);
    if (ec) {
      log::error("[page] rotate " + live + ": " + ec.message());
      removeDir(staging);
      ctx.error(500, "INTERNAL_ERROR", "Failed to rotate page dir");
      return false;
    }
  }
  fs::rename(staging, live, ec);
  if (ec) {
    log::error("[page] install " + live + ": " + ec.message());
    std::error_code back;
    if (had_live) fs::rename(old, live, back);
    ctx.error(500, "INTERNAL_ERROR", "Failed to install new page dir");
    return false;
  }
  removeDir(old);
  return true;
}

void replaceZip(http::Ctx& ctx, const PageRouteDeps& d) {
  auto page = loadPage(ctx, *d.db);
  if (!page) return;
  TempFile tmp;
  ReceivedForm form;
  if (!receiveArchive(ctx, d, tmp, {}, form)) return;
  if (!form.file) return bad(ctx, "zip file required (field name: zip)");
  std::string live = d.pages_dir + "/" + page->id, staging = live + ".staging";
  std::lock_guard lk(pageLock(page->id));
  removeDir(staging);
  auto res = ExtractPageZip(tmp.path(), staging);
  tmp.discard();
  if (!res) {
    removeDir(staging);
    return answerExtractError(ctx, res.error());
  }
  if (!swapInPlace(ctx, live)) return;
  auto upd = d.db->exec("UPDATE pages SET size_bytes = ?, file_count = ?, updated_by = ?, updated_at = ? WHERE id = ?",
                        res->written_bytes, res->written_count, ctx.user_id, db::time_text(time::now()), page->id);
  if (!upd) return ctx.error(500, "INTERNAL_ERROR", "Failed to update page size");
  if (auto back = db::find<db::Page>(*d.db, page->id); back && *back) page = **back;
  (void)audit::write_audit_log(*d.db, ctx.user_id, "replace_page_zip", "page", page->id,
                               "size=" + std::to_string(res->written_bytes) + ", files=" +
                                   std::to_string(res->written_count) + ", skipped=" + std::to_string(res->skipped_count),
                               ctx.client_ip);
  ctx.json(200, json::object{{"page", db::to_json(*page)},
                             {"skipped_count", res->skipped_count},
                             {"skipped_samples", samples(res->skipped)}});
}

// A JSON text member: absent -> nullopt; not text -> refused (answer written).
bool textMember(http::Ctx& ctx, const json::object& o, std::string_view k, std::optional<std::string>& out) {
  auto* v = o.if_contains(k);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) {
    bad(ctx, "Invalid request body");
    return false;
  }
  out = std::string(v->get_string());
  return true;
}

void updateMetadata(http::Ctx& ctx, const PageRouteDeps& d) {
  auto page = loadPage(ctx, *d.db);
  if (!page) return;
  auto body = ctx.body_json();
  if (!body || !body->is_object()) return bad(ctx, "Invalid request body");
  const auto& o = body->as_object();
  std::optional<std::string> title, description, slug, thumb;
  if (!textMember(ctx, o, "title", title) || !textMember(ctx, o, "description", description) ||
      !textMember(ctx, o, "slug", slug) || !textMember(ctx, o, "thumbnail_url", thumb))
    return;
  std::vector<std::pair<std::string, db::Value>> set{{"updated_by", ctx.user_id}};
  if (title) {
    std::string t(str::trim(*title));
    if (!validTitle(t)) return bad(ctx, "title required, max 80 chars");
    set.push_back({"title", t});
  }
  if (description) {
    std::string t(str::trim(*description));
    if (str::utf8_length(t) > 500) return bad(ctx, "description max 500 chars");
    set.push_back({"description", t});
  }
  if (slug) {
    auto s = ValidateSlug(*slug);
    if (!s) return bad(ctx, s.error());
    if (*s != page->slug) {
      auto n = d.db->scalar_int("SELECT COUNT(*) FROM pages WHERE slug = ? AND id != ?", *s, page->id);
      if (!n) return ctx.error(500, "INTERNAL_ERROR", "Failed to update page");
      if (*n && **n > 0) return ctx.error(409, "CONFLICT", "slug already in use", {{"slug", *s}});
      set.push_back({"slug", *s});
    }
  }
  std::string released;
  if (thumb) {
    if (!utils::require_owned_upload(ctx, *d.db, "thumbnail_url", *thumb, page->thumbnail_url, ctx.user_id,
                                     kThumbPurposes))
      return;
    if (*thumb != page->thumbnail_url) {
      set.push_back({"thumbnail_url", *thumb});
      released = page->thumbnail_url;
    }
  }
  std::string sql = "UPDATE pages SET ";
  std::vector<db::Value> args;
  std::string names;
  for (auto& [col, v] : set) {
    sql += col + " = ?, ";
    args.push_back(v);
    names += (names.empty() ? "" : " ") + col;
  }
  sql += "updated_at = ? WHERE id = ?";
  args.push_back(db::time_text(time::now()));
  args.push_back(page->id);
  auto upd = d.db->exec_v(sql, args);
  if (!upd) {
    // Another page took the slug between the check and the write.
    if (slug && upd.error().message.find("UNIQUE") != std::string::npos)
      return ctx.error(409, "CONFLICT", "slug already in use", {{"slug", *ValidateSlug(*slug)}});
    return ctx.error(500, "INTERNAL_ERROR", "Failed to update page");
  }
  releaseThumbnail(ctx, d, released);
  if (auto back = db::find<db::Page>(*d.db, page->id); back && *back) page = **back;
  (void)audit::write_audit_log(*d.db, ctx.user_id, "update_page", "page", page->id, "fields=[" + names + "]",
                               ctx.client_ip);
  ctx.json(200, json::object{{"page", db::to_json(*page)}});
}

void setExternal(http::Ctx& ctx, const PageRouteDeps& d) {
  auto page = loadPage(ctx, *d.db);
  if (!page) return;
  auto body = ctx.body_json();
  if (!body || !body->is_object()) return bad(ctx, "Invalid request body");
  bool enabled = false;
  if (auto* v = body->as_object().if_contains("enabled"); v && !v->is_null()) {
    if (!v->is_bool()) return bad(ctx, "Invalid request body");
    enabled = v->get_bool();
  }
  auto upd = d.db->exec("UPDATE pages SET external_access = ?, updated_by = ?, updated_at = ? WHERE id = ?",
                        int64_t(enabled ? 1 : 0), ctx.user_id, db::time_text(time::now()), page->id);
  if (!upd) return ctx.error(500, "INTERNAL_ERROR", "Failed to update external access");
  if (auto back = db::find<db::Page>(*d.db, page->id); back && *back) page = **back;
  (void)audit::write_audit_log(*d.db, ctx.user_id, "set_page_external", "page", page->id,
                               enabled ? "enabled=true" : "enabled=false", ctx.client_ip);
  ctx.json(200, json::object{{"page", db::to_json(*page)}});
}

json::array refsJSON(const std::vector<PageRef>& refs) {
  json::array a;
  for (auto& r : refs) a.push_back(json::object{{"id", r.id}, {"name", r.name}, {"group_id", r.group_id}});
  return a;
}

void deletePage(http::Ctx& ctx, const PageRouteDeps& d) {
  auto page = loadPage(ctx, *d.db);
  if (!page) return;
  std::vector<PageRef> refs;
  auto st = d.db->transaction([&](db::Tx& tx) -> Status {
    auto r = ChannelsReferencingPage(tx, page->id);
    if (!r) return std::unexpected(r.error());
    if (!r->empty()) {
      refs = std::move(*r);
      return fail("page", "page is referenced by channels");
    }
    if (auto e = tx.exec("DELETE FROM page_view_dailies WHERE page_id = ?", page->id); !e) return std::unexpected(e.error());
    if (auto e = tx.exec("DELETE FROM pages WHERE id = ?", page->id); !e) return std::unexpected(e.error());
    return {};
  });
  if (!refs.empty())
    return ctx.json(409, json::object{{"error", json::object{{"code", "CONFLICT"},
                                                             {"message", "page is referenced by channels — detach them first"},
                                                             {"details", json::object{}}}},
                                      {"channels", refsJSON(refs)}});
  if (!st) return ctx.error(500, "INTERNAL_ERROR", "Failed to delete page row");
  if (d.views) d.views->ForgetPage(page->id);
  std::error_code ec;
  fs::remove_all(d.pages_dir + "/" + page->id, ec);
  if (ec) log::warn("[page] failed to remove page dir " + page->id + ": " + ec.message());
  releaseThumbnail(ctx, d, page->thumbnail_url);
  (void)audit::write_audit_log(*d.db, ctx.user_id, "delete_page", "page", page->id, "slug=" + page->slug,
                               ctx.client_ip);
  ctx.json(200, json::object{{"deleted", true}});
}

int64_t sumViewsSince(db::Db& db, const std::string& id, const std::string& since) {
  auto n = db.scalar_int(
      "SELECT COALESCE(SUM(pv_internal) + SUM(pv_external), 0) FROM page_view_dailies WHERE page_id = ? AND date >= ?",
      id, since);
  return n && *n ? **n : 0;
}

void listPages(http::Ctx& ctx, const PageRouteDeps& d) {
  auto pages = db::select<db::Page>(*d.db, "ORDER BY created_at DESC");
  if (!pages) return ctx.error(500, "INTERNAL_ERROR", "Failed to query pages");
  std::string since = UTCDateDaysAgo(7);
  json::array out;
  for (auto& p : *pages) {
    json::object o = db::to_json(p);
    auto refs = d.db->scalar_int("SELECT COUNT(*) FROM channels WHERE " + std::string(kPageRefCondition),
                                 PageRefPattern(p.id));
    o["ref_channel_count"] = refs && *refs ? **refs : 0;
    o["pv_7d"] = sumViewsSince(*d.db, p.id, since);
    out.push_back(std::move(o));
  }
  ctx.json(200, json::object{{"pages", std::move(out)}});
}

void pageStats(http::Ctx& ctx, const PageRouteDeps& d) {
  auto page = loadPage(ctx, *d.db);
  if (!page) return;
  std::string range = ctx.query("range").value_or("");
  std::vector<db::PageViewDaily> rows;
  Result<std::vector<db::PageViewDaily>> r =
      range == "all" ? db::select<db::PageViewDaily>(*d.db, "WHERE page_id = ? ORDER BY date ASC", page->id)
                     : db::select<db::PageViewDaily>(*d.db, "WHERE page_id = ? AND date >= ? ORDER BY date ASC",
                                                     page->id, UTCDateDaysAgo(range == "30d" ? 30 : 7));
  if (!r) return ctx.error(500, "INTERNAL_ERROR", "Failed to query stats");
  int64_t internal = 0, external = 0;
  json::array daily;
  for (auto& row : *r) {
    internal += row.pv_internal;
    external += row.pv_external;
    daily.push_back(db::to_json(row));
  }
  ctx.json(200, json::object{{"page_id", std::string(ctx.param("id"))},
                             {"daily", std::move(daily)},
                             {"total_internal", internal},
                             {"total_external", external},
                             {"range", range}});
}

}  // namespace

void register_page_admin_routes(http::Group& api, const PageRouteDeps& deps) {
  auto gate = [] { return perm::RequirePermission(perm::kManageContent); };
  auto h = [deps](void (*fn)(http::Ctx&, const PageRouteDeps&)) {
    return [deps, fn](http::Ctx& ctx) { fn(ctx, deps); };
  };
  const http::BodySpec streamed{.limit = 0, .mode = http::BodySpec::Mode::Streamed};
  api.get("/admin/pages", gate(), h(listPages));
  api.post("/admin/pages", gate(), h(createPage));
  api.body("POST", "/admin/pages", streamed);
  api.get("/admin/pages/:id", gate(), [deps](http::Ctx& ctx) {
    if (auto p = loadPage(ctx, *deps.db)) ctx.json(200, json::object{{"page", db::to_json(*p)}});
  });
  api.put("/admin/pages/:id", gate(), h(updateMetadata));
  api.put("/admin/pages/:id/zip", gate(), h(replaceZip));
  api.body("PUT", "/admin/pages/:id/zip", streamed);
  api.put("/admin/pages/:id/external", gate(), h(setExternal));
  api.del("/admin/pages/:id", gate(), h(deletePage));
  api.get("/admin/pages/:id/refs", gate(), [deps](http::Ctx& ctx) {
    auto refs = ChannelsReferencingPage(*deps.db, ctx.param("id"));
    if (!refs) return ctx.error(500, "INTERNAL_ERROR", "Failed to query references");
    ctx.json(200, json::object{{"channels", refsJSON(*refs)}});
  });
  api.get("/admin/pages/:id/stats", gate(), h(pageStats));
}

}  // namespace qirova::api
