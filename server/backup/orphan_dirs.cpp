// App storage files of channels that are gone and page folders of pages that are gone.
// Ownership comes from the channel and page records alone; live ones are passed over.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <unordered_set>

#include "backup/orphans.h"
#include "common/encoding.h"
#include "common/log.h"

namespace qirova::backup {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Lists and deletes app storage files and page folders that no longer belong to a database row.
// AddOrphanDirSections adds two sections to a listing, each made by reading a folder, loading the
// live ids and keeping what has no owner. The two delete functions take names from an admin, cut
// them to the last path element, check their form and ask the database again, so nothing depends
// on an earlier listing. When the database cannot be read, the files concerned stay where they
// are.
bool hex_run(std::string_view s, size_t from, size_t n) {
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// A UUID in either case.
bool is_uuid(std::string_view s) {
  // The length is checked first, which makes the fixed indexes valid: 32 hex digits and 4 dashes
  // are 36 characters. A slash or a dot anywhere makes the name fail.
  return s.size() == 36 && hex_run(s, 0, 8) && s[8] == '-' && hex_run(s, 9, 4) && s[13] == '-' &&
         hex_run(s, 14, 4) && s[18] == '-' && hex_run(s, 19, 4) && s[23] == '-' && hex_run(s, 24, 12);
}

// A page folder name: a UUID, optionally followed by ".staging" or ".old"; the page id.
std::optional<std::string> page_folder_id(std::string_view s) {
  for (std::string_view suffix : {".staging", ".old"})
    if (s.ends_with(suffix)) {
      s.remove_suffix(suffix.size());
      // Only one suffix may go. Without the break, "<uuid>.old.staging" would lose both and pass
      // as a page folder; with it, "<uuid>.old" remains and is refused.
      break;
    }
  if (!is_uuid(s)) return std::nullopt;
  return std::string(s);
}

std::chrono::seconds age_of(const struct stat& st) {
  // Fractions of a second are dropped, so an age can come out up to a second too high. A time in
  // the future gives a negative age, which counts as younger than any positive grace.
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - mtime);
}

// Collects the first column of each row. An error is passed on and never turned into an empty set,
// because to the callers an empty set means that nothing has an owner.
Result<std::unordered_set<std::string>> ids_of(db::Db& db, std::string_view sql) {
  std::unordered_set<std::string> out;
  auto st = db.query(db::Sql{sql}, [&](const db::Row& r) { out.insert(r.text(0)); });
  if (!st) return fail(st.error());
  return out;
}

// A live page's replacement folder (".staging"/".old") that changed within the grace.
bool live_replacement(const std::unordered_set<std::string>& pages, std::string_view name, const std::string& path,
                      const OrphanTimings& t) {
  auto id = page_folder_id(name);
  // A bare page id is not a replacement folder, so it gives false and callers must check for the
  // page itself. With a grace of 600 s, "<id>.old" of a live page is kept at an age of 599 s and
  // no longer at 600 s.
  if (!id || *id == name || !pages.contains(*id)) return false;
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && age_of(st) < t.page_staging_grace;
}

// Reports a read error through ec and does not throw. The names gathered until then are still
// returned, so callers must look at ec before using them. Directory order is unspecified; sorting
// makes the listing repeatable.
std::vector<std::string> sorted_names(const std::string& dir, std::error_code& ec) {
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<SourceFailure> storage_section(db::Db& db, const OrphanPaths& p, json::object& out) {
  json::array list;
  int64_t total = 0;
  std::error_code ec;
  std::string dir = p.storage_dir();
  // The folder is read before the ids. A channel created in between is then in the id set; the
  // other way round, its new file would look like an orphan.
  auto names = sorted_names(dir, ec);
  if (!ec) {
    // Only channels of type 'multi' count as owners here, so a file named after a channel of
    // another type is listed.
    auto live = ids_of(db, "SELECT id FROM channels WHERE type = 'multi'");
    if (!live) return SourceFailure{"io channels", live.error().message};
    for (const auto& n : names) {
      if (n.ends_with(".tmp") || !n.ends_with(".json")) continue;
      // Cuts the 5 characters of ".json"; what remains is compared with the channel ids byte for
      // byte.
      std::string id = n.substr(0, n.size() - 5);
      if (live->contains(id)) continue;
      struct stat st{};
      if (::lstat((dir + "/" + n).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      list.push_back(json::object{{"channel_id", id}, {"name", n}, {"size", int64_t(st.st_size)}});
      total += int64_t(st.st_size);
    }
  }
  // Set even when the folder could not be read, as an empty list and 0, so the keys are there on
  // each successful return.
  out["orphan_io_storage"] = std::move(list);
  out["io_orphan_size"] = total;
  return std::nullopt;
}

std::optional<SourceFailure> pages_section(db::Db& db, const OrphanPaths& p, const OrphanTimings& t,
                                           json::object& out) {
  json::array list;
  int64_t total = 0;
  std::error_code ec;
  std::string dir = p.pages_dir();
  // Folder first, ids second, for the same reason as in storage_section: a page added in between
  // must not look ownerless.
  auto names = sorted_names(dir, ec);
  if (!ec) {
    auto pages = ids_of(db, "SELECT id FROM pages");
    if (!pages) return SourceFailure{"page ids", pages.error().message};
    for (const auto& n : names) {
      std::string path = dir + "/" + n;
      struct stat st{};
      // lstat does not follow links, so a link to a folder is no page folder here and is passed
      // over.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || pages->contains(n)) continue;
      if (live_replacement(*pages, n, path, t)) continue;
      uint64_t size = TreeSize(path);
      // The name goes out with its suffix, so an abandoned "<uuid>.staging" can be sent back to
      // DeleteOrphanPageDirs as it is.
      list.push_back(json::object{{"page_id", n}, {"size", int64_t(size)}});
      total += int64_t(size);
    }
  }
  out["orphan_page_dirs"] = std::move(list);
  out["page_orphan_size"] = total;
  return std::nullopt;
}


}  // namespace

// Adds up the files below dir; folders themselves count nothing, and a link counts its own length,
// not its target's. Files of 100 and 50 bytes at different depths give 150. A missing path gives
// 0, and a read error on the way ends the walk with the sum so far.
uint64_t TreeSize(const std::string& dir) {
  uint64_t total = 0;
  struct stat top{};
  if (::lstat(dir.c_str(), &top) != 0) return 0;
  if (!S_ISDIR(top.st_mode)) return uint64_t(top.st_size);
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) total += uint64_t(st.st_size);
  }
  return total;
}

std::optional<SourceFailure> AddOrphanDirSections(db::Db& db, const OrphanPaths& p, const OrphanTimings& t,
                                                  json::object& out) {
  // If the second section fails, out already holds the first, so a caller that gets a failure must
  // discard the object.
  if (auto f = storage_section(db, p, out)) return f;
  return pages_section(db, p, t, out);
}

admin::Outcome<json::object> DeleteOrphanIOStorage(db::Db& db, const OrphanPaths& p, const admin::Actor& actor,
                                                   const std::vector<std::string>& ids) {
  if (ids.empty()) return std::unexpected(admin::refuse(400, "BAD_REQUEST", "channel_ids list required"));
  // Read once before the loop, so a failing query refuses the whole request before anything is
  // removed.
  auto live = ids_of(db, "SELECT id FROM channels WHERE type = 'multi'");
  if (!live) return std::unexpected(admin::internal(actor, "Failed to read io channels", live.error()));
  int64_t deleted = 0, rejected = 0, freed = 0;
  std::string root = p.storage_dir();
  for (const auto& entry : ids) {
    // Entries are ids without an extension: "x/<uuid>" is accepted as "<uuid>", while
    // "<uuid>.json" fails the UUID check and is rejected.
    std::string id = LastElement(entry);
    if (!is_uuid(id)) {
      log::info(fmt::format("[security] delete_orphan_io_storage rejected channel_id={} by={} ip={}",
                            str::quoted(entry), actor.user_id, actor.client_ip));
      ++rejected;
      continue;
    }
    if (live->contains(id)) continue;  // a live channel's storage is never an orphan
    auto path = pathInRoot(root, id + ".json");
    if (!path) {
      log::info(fmt::format("[security] delete_orphan_io_storage containment failed channel_id={} by={} ip={}",
                            str::quoted(entry), actor.user_id, actor.client_ip));
      ++rejected;
      continue;
    }
    struct stat st{};
    // The size has to be taken before unlink. A file that is already gone is passed over and
    // appears in no counter.
    if (::lstat(path->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlink(path->c_str()) != 0) {
      log::info(fmt::format("[admin] delete_orphan_io_storage remove failed channel_id={} err={}", str::quoted(entry),
                            std::strerror(errno)));
      continue;
    }
    ::unlink((*path + ".tmp").c_str());
    // Counts only the .json file; a .tmp removed beside it adds nothing to deleted or freed. Given
    // a malformed name, a live channel and an orphan of 200 bytes, the result is deleted 1,
    // rejected 1, freed 200.
    ++deleted;
    freed += int64_t(st.st_size);
  }
  admin::audit(db, actor, "delete_orphan_io_storage", "server", "",
               fmt::format("deleted {} IO storage files, rejected {}, freed {} bytes", deleted, rejected, freed));
  return json::object{{"deleted", deleted}, {"rejected", rejected}, {"freed_bytes", freed}};
}

admin::Outcome<json::object> DeleteOrphanPageDirs(db::Db& db, const OrphanPaths& p, const OrphanTimings& t,
                                                  const admin::Actor& actor, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::unexpected(admin::refuse(400, "BAD_REQUEST", "page_ids list required"));
  int64_t deleted = 0, rejected = 0, freed = 0;
  std::string root = p.pages_dir();
  for (const auto& entry : ids) {
    std::string name = LastElement(entry);
    auto page_id = page_folder_id(name);
    if (!page_id) {
      log::info(fmt::format("[security] delete_orphan_page_dirs rejected page_id={} by={} ip={}",
                            str::quoted(entry), actor.user_id, actor.client_ip));
      ++rejected;
      continue;
    }
    // Asked for each entry right before its removal. There are three outcomes: the query failed,
    // the page exists, or there is no such page; only the last goes straight on to deletion.
    auto live = db.scalar_int("SELECT 1 FROM pages WHERE id = ?", *page_id);
    if (!live || *live) {
      // The page itself, or a replacement folder of a live page that is still changing.
      if (!live || *page_id == name) continue;
      std::string full = root + "/" + name;
      // The row was just found, so a set holding this one id is enough for the check.
      if (live_replacement({*page_id}, name, full, t)) continue;
    }
    auto path = pathInRoot(root, name);
    if (!path) {
      log::info(fmt::format("[security] delete_orphan_page_dirs containment failed page_id={} by={} ip={}",
                            str::quoted(entry), actor.user_id, actor.client_ip));
      ++rejected;
      continue;
    }
    // Measured before the removal, since afterwards there is nothing left to measure.
    uint64_t size = TreeSize(*path);
    std::error_code ec;
    fs::remove_all(*path, ec);  // a link is removed as itself, never followed
    // A removal that stopped halfway is left out of both deleted and freed.
    if (ec) continue;
    ++deleted;
    freed += int64_t(size);
  }
  admin::audit(db, actor, "delete_orphan_page_dirs", "server", "",
               fmt::format("deleted {} page dirs, rejected {}, freed {} bytes", deleted, rejected, freed));
  return json::object{{"deleted", deleted}, {"rejected", rejected}, {"freed_bytes", freed}};
}

}  // namespace qirova::backup
