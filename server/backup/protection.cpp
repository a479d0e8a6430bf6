// The upload protection: every name any source can still reach, and the pending
// (unclaimed) uploads with their longer age floor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

#include "backup/orphans.h"
#include "common/encoding.h"
#include "config/config.h"
#include "db/upload_refs.h"
#include "db/upload_urls.h"
#include "settings/registry.h"

namespace qirova::backup {
namespace fs = std::filesystem;

namespace {

// Gathers the names of uploads that are still in use, so that the clean-up can tell what it must
// keep. collectUploadProtection goes through the database sources first and the files on disk
// last, and stops at the first one that fails. Values holding one URL go straight to
// Builder::add_text; running text passes through a TextScanner, whose two matchers cut out the
// runs after the prefix. The derived image names and the lower-case sets are added at the end,
// because they are computed from the finished sets. isReferenced and minAge then only look names
// up.
constexpr std::string_view kPrefix = "/uploads/";
// A captured run longer than this is kept only up to here (no file name is that long;
// the rest of the run is consumed, so matching goes on after it as before).
constexpr size_t kMaxRun = 64 * 1024;
// Checked against the file size and again while reading. A larger asset fails the whole build
// instead of being skipped, since its references would be unknown; a file of exactly 64 MiB still
// passes.
constexpr uint64_t kPageScanLimit = 64ull * 1024 * 1024;
constexpr size_t kChunk = 256 * 1024;

// Extensions of page assets that are never read (lower case).
constexpr std::array<std::string_view, 23> kBinaryExts = {
    ".png", ".jpg",  ".jpeg", ".gif", ".webp", ".ico", ".bmp", ".avif", ".woff", ".woff2", ".ttf", ".otf",
    ".eot", ".mp3", ".mp4",  ".webm", ".ogg", ".wav", ".zip", ".gz",   ".br",   ".pdf",   ".wasm"};

// Plain ASCII file name characters. A "%" or a non-ASCII byte ends the run, so an encoded name is
// cut short here and is left to the broad pattern.
bool run_char_strict(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}
// Stops only at the white space, quotes and closing brackets listed. Slashes, "%" and bytes of
// non-ASCII letters stay in the run, so it can hold more than a name, such as a query string.
bool run_char_broad(unsigned char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\f': case '\r':
    case ')': case '"': case '\'': case '<': case '>': case ']':
      return false;
    default:
      return true;
  }
}

// One pattern ("/uploads/" then a run of its characters) as a streaming matcher, so a
// text can be fed in chunks and matches across chunk borders are found.
class Matcher {
 public:
  explicit Matcher(bool broad) : broad_(broad) {}
  void feed(std::string_view s, std::vector<std::string>& out) {
    for (unsigned char c : s) step(c, out);
  }
  // Must be called after the last chunk: a run touching the end of the text has no following
  // character to close it and would be lost. It also resets the matcher for another text.
  void end(std::vector<std::string>& out) {
    if (in_run_ && !run_.empty()) out.push_back(std::move(run_));
    reset();
  }

 private:
  bool is_run(unsigned char c) const { return broad_ ? run_char_broad(c) : run_char_strict(c); }
  void reset() {
    in_run_ = false;
    run_.clear();
    matched_ = 0;
  }
  // Either counts matched prefix characters or, once all nine have been seen, collects the run.
  // The whole state lives in the members, so it makes no difference where a chunk ends.
  void step(unsigned char c, std::vector<std::string>& out) {
    if (in_run_) {
      if (is_run(c)) {
        // Past the cap characters are dropped but the matcher stays in the run, so the remainder
        // is not searched for a new prefix.
        if (run_.size() < kMaxRun) run_.push_back(char(c));
        return;
      }
      // An empty run, as in "/uploads/ here", names nothing and is dropped.
      if (!run_.empty()) out.push_back(std::move(run_));
      // No return after this: the character that ended the run may begin the next prefix. In
      // "/uploads//uploads/c.gif" the strict run ends empty at the second "/", which then counts
      // as the first match of the following prefix.
      reset();
    }
    if (c == static_cast<unsigned char>(kPrefix[matched_])) {
      if (++matched_ == kPrefix.size()) {
        in_run_ = true;
        matched_ = 0;
      }
      return;
    }
    // "/uploads/" borders itself only at its first "/".
    matched_ = c == '/' ? 1 : 0;
  }

  bool broad_;
  bool in_run_ = false;
  // Prefix characters matched so far, 0 to 8; it goes back to 0 on the ninth, so it is always a
  // valid index into kPrefix.
  size_t matched_ = 0;
  std::string run_;
};

// Feeds the same text to both patterns and collects their runs in one list, without the prefix.
// Callers may empty the list between chunks, as an unfinished run is held in its matcher.
class TextScanner {
 public:
  void feed(std::string_view s) {
    strict_.feed(s, runs_);
    broad_.feed(s, runs_);
  }
  void end() {
    strict_.end(runs_);
    broad_.end(runs_);
  }
  std::vector<std::string>& runs() { return runs_; }

 private:
  Matcher strict_{false}, broad_{true};
  std::vector<std::string> runs_;
};

Result<std::string> read_whole(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path turns out to be a pipe.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// Cuts at the last dot, but only if it lies in the last path element: "a.png" gives "a",
// "a.tar.gz" gives "a.tar", and "x.y/file" is returned whole.
std::string strip_extension(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return std::string(name);
  return std::string(name.substr(0, dot));
}

// Writes into the caller's UploadProtection through references, so it must not outlive that object
// or the database handle.
struct Builder {
  db::Db& db;
  UploadProtection& p;

  void add_text(std::string_view text) {
    for (auto& n : db::referenced_names_for_url(text)) p.referenced.insert(std::move(n));
  }
  // Adds each run as found and again without trailing dots, since a dot may belong to the name or
  // end a sentence: "a.png." protects both "a.png." and "a.png". Empties the list for the next
  // chunk.
  void add_runs(std::vector<std::string>& runs) {
    for (const auto& run : runs) {
      add_text(std::string(kPrefix) + run);
      std::string_view t = run;
      while (!t.empty() && t.back() == '.') t.remove_suffix(1);
      if (!t.empty() && t.size() != run.size()) add_text(std::string(kPrefix) + std::string(t));
    }
    runs.clear();
  }
  // A new scanner for each text, so no match can start in one and end in the next.
  void scan(std::string_view text) {
    TextScanner s;
    s.feed(text);
    s.end();
    add_runs(s.runs());
  }

  // Takes each stored value as one URL, without scanning it for references.
  Status column(std::string_view table, std::string_view col) {
    // Fixed identifiers of the schema, never outside input.
    return db.query(fmt::format("SELECT \"{1}\" FROM \"{0}\" WHERE \"{1}\" IS NOT NULL AND \"{1}\" != ''", table, col),
                    [&](const db::Row& r) { add_text(r.text_view(0)); });
  }

  Status themes() {
    return db.query("SELECT background FROM themes WHERE background IS NOT NULL AND background != '' AND "
                    "background != '{}'",
                    [&](const db::Row& r) {
                      // The background is read in three ways whose results may overlap, which a
                      // set absorbs.
                      std::string_view bg = r.text_view(0);
                      if (auto img = db::theme_background_image(bg); img && !img->empty()) add_text(*img);
                      boost::system::error_code ec;
                      // Parsing undoes JSON escapes: a value written as "\/uploads\/x.png" would
                      // not match in the raw scan below. Text that is not valid JSON is no error
                      // and still gets that scan.
                      auto v = boost::json::parse(bg, ec);
                      if (!ec && v.is_object()) {
                        const auto& o = v.get_object();
                        if (auto it = o.find("image_url"); it != o.end() && it->value().is_string() &&
                                                            !it->value().get_string().empty())
                          add_text(std::string_view(it->value().get_string()));
                      }
                      scan(bg);
                    });
  }

  // Reads the .json files directly in the folder. Anything that cannot be listed or read fails the
  // source, as its references would go unseen.
  Status storage(const std::string& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that does not exist holds no references, so this is success and not a failed
    // source.
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) return fail(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(ec.message());
      auto path = it->path();
      std::error_code sec;
      // The extension is the last one, so a "x.json.tmp" file is passed over.
      if (it->symlink_status(sec).type() == fs::file_type::directory || path.extension() != ".json") continue;
      auto text = read_whole(path.string());
      if (!text) return fail(text.error());
      scan(*text);
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so the
    // error must be looked at here; otherwise a partly read folder would pass as complete.
    if (ec) return fail(ec.message());
    return {};
  }

  // Scans one asset in chunks, so memory use does not grow with the file. Every exit closes the
  // descriptor.
  Status page_file(const fs::path& path) {
    std::string shown = str::quoted(path.string());
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(std::strerror(errno));
    struct stat st{};
    // Tests the opened descriptor, not the path, so the answer holds for the very file that is
    // read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return fail(fmt::format("page asset {} is not a regular file ({:o})", shown, st.st_mode));
    }
    if (uint64_t(st.st_size) > kPageScanLimit) {
      ::close(fd);
      return fail(fmt::format("page asset {} is {} bytes, over the {} scan limit", shown, st.st_size, kPageScanLimit));
    }
    TextScanner s;
    std::string buf(kChunk, '\0');
    uint64_t total = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        return fail(std::strerror(e));
      }
      if (n == 0) break;
      total += uint64_t(n);
      // The file may have grown since fstat, so the limit is applied to the bytes really read as
      // well.
      if (total > kPageScanLimit) {
        ::close(fd);
        return fail(fmt::format("page asset {} grew past the {} scan limit while being read", shown, kPageScanLimit));
      }
      s.feed(std::string_view(buf.data(), size_t(n)));
      // Draining after each chunk keeps the list short; a run cut by the chunk border goes on with
      // the next feed.
      add_runs(s.runs());
    }
    if (::close(fd) != 0) return fail(std::strerror(errno));
    s.end();
    add_runs(s.runs());
    return {};
  }

  // Walks the whole tree without asking whether a page still exists. Links to folders are not
  // entered; they reach page_file, which refuses them as not regular files.
  Status pages(const std::string& root) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) return fail(ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) return fail(ec.message());
      std::error_code sec;
      auto type = it->symlink_status(sec).type();
      if (sec) return fail(sec.message());
      if (type == fs::file_type::directory) continue;
      // Lower-cased to match the table, so "MOVIE.MP4" is skipped too. Only the last extension
      // counts: "app.js.gz" is skipped as ".gz".
      std::string ext = str::lower(it->path().extension().string());
      bool binary = false;
      for (auto b : kBinaryExts) binary = binary || ext == b;
      if (binary) continue;
      if (auto st = page_file(it->path()); !st) return st;
    }
    if (ec) return fail(ec.message());
    return {};
  }
};

// Protects the names derived from an upload along with it: "a.png" also adds "a_thumb.jpg" and
// "a_preview.jpg".
void add_with_derivatives(std::unordered_set<std::string>& set, std::string_view name) {
  std::string base = strip_extension(name);
  set.insert(std::string(name));
  set.insert(base + "_thumb.jpg");
  set.insert(base + "_preview.jpg");
}

}  // namespace

std::string OrphanPaths::uploads_dir() const { return config::join_path(data_dir, "uploads"); }
std::string OrphanPaths::storage_dir() const { return config::join_path(data_dir, "qiroIO/storage"); }
std::string OrphanPaths::pages_dir() const { return config::join_path(data_dir, "qiroPages"); }

// Appends to `out` without clearing it. A name that both patterns match is reported twice.
void ScanUploadReferences(std::string_view text, std::vector<std::string>& out) {
  TextScanner s;
  s.feed(text);
  s.end();
  for (auto& r : s.runs()) out.push_back(std::string(kPrefix) + r);
}

std::vector<std::string> judgedNames(std::string_view name) {
  std::vector<std::string> out{std::string(name)};
  std::string_view t = name;
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  if (!t.empty() && t.size() != name.size()) out.emplace_back(t);
  return out;
}

// One hit among the name, its form without trailing dots and their lower-case forms is enough, so
// doubtful cases are kept: "Photo.PNG" counts as referenced when "photo.png" is.
bool UploadProtection::isReferenced(std::string_view name) const {
  for (const auto& n : judgedNames(name))
    if (referenced.contains(n) || referenced_folded.contains(str::lower(n))) return true;
  return false;
}

// Looks only at the pending sets; whether a name is referenced has to be asked separately.
std::chrono::seconds UploadProtection::minAge(std::string_view name, const OrphanTimings& t) const {
  for (const auto& n : judgedNames(name))
    if (pending.contains(n) || pending_folded.contains(str::lower(n))) return t.pending_floor;
  return t.floor;
}

// Returns nothing on success, or the label and error of the first source that failed. After a
// failure `out` is only partly filled and its folded sets are empty, so it must not be used to
// judge files.
std::optional<SourceFailure> collectUploadProtection(db::Db& db, const OrphanPaths& paths, UploadProtection& out) {
  out = {};
  Builder b{db, out};
  auto failed = [](std::string_view label, const Error& e) {
    return std::optional<SourceFailure>(SourceFailure{std::string(label), e.message});
  };
  // Unclaimed uploads are kept apart from the referenced ones: they get a longer age floor, not
  // lasting protection.
  auto st = db.query("SELECT filename FROM uploads WHERE claimed_by IS NULL",
                     [&](const db::Row& r) { add_with_derivatives(out.pending, r.text_view(0)); });
  if (!st) return failed("pending uploads", st.error());
  auto att = db::all_referenced_upload_names(db);
  if (!att) return failed("message attachments", att.error());
  for (auto& n : *att) out.referenced.insert(std::move(n));

  struct Column {
    std::string_view label, table, column;
  };
  // Columns whose value is a single URL. The label is what a failure reports. A new column of this
  // kind needs an entry here, or its files will look like orphans.
  static constexpr Column kColumns[] = {
      {"user avatars", "users", "avatar_url"},           {"user banners", "users", "banner_url"},
      {"badge icons", "badges", "icon"},                  {"sticker pack icons", "sticker_packs", "icon_url"},
      {"sticker files", "stickers", "file_url"},          {"sticker thumbnails", "stickers", "thumbnail_url"},
      {"sound pack icons", "sound_packs", "icon_url"},    {"sound files", "sounds", "file_url"},
      {"page thumbnails", "pages", "thumbnail_url"},
  };
  for (const auto& c : kColumns)
    if (auto s = b.column(c.table, c.column); !s) return failed(c.label, s.error());

  st = db.query("SELECT key, value FROM server_settings WHERE value IS NOT NULL AND value != ''",
                [&](const db::Row& r) {
                  if (!settings::FileSettingPurposes(r.text_view(0), false).empty()) b.add_text(r.text_view(1));
                });
  if (!st) return failed("server settings", st.error());
  // The previous icon is protected as well as the current one.
  st = db.query("SELECT icon_path, prev_icon_path FROM hub_credentials", [&](const db::Row& r) {
    if (!r.is_null(0) && !r.text_view(0).empty()) b.add_text(r.text_view(0));
    if (!r.is_null(1) && !r.text_view(1).empty()) b.add_text(r.text_view(1));
  });
  if (!st) return failed("hub icon", st.error());
  if (auto s = b.themes(); !s) return failed("themes", s.error());
  st = db.query("SELECT content FROM note_contents WHERE content IS NOT NULL AND content != ''",
                [&](const db::Row& r) { b.scan(r.text_view(0)); });
  if (!st) return failed("note contents", st.error());
  if (auto s = b.storage(paths.storage_dir()); !s) return failed("qiroIO storage", s.error());
  if (auto s = b.pages(paths.pages_dir()); !s) return failed("page assets", s.error());

  // Works from a copy, because the next loop inserts into the same set, and a rehash would
  // invalidate its iterators.
  std::vector<std::string> direct(out.referenced.begin(), out.referenced.end());
  for (const auto& n : direct) add_with_derivatives(out.referenced, n);
  // Folded last, so that the derived names are included.
  for (const auto& n : out.referenced) out.referenced_folded.insert(str::lower(n));
  for (const auto& n : out.pending) out.pending_folded.insert(str::lower(n));
  return std::nullopt;
}

// Compares normalised absolute paths as text, so neither path has to exist. A name that resolves
// to the root itself, such as ".", is accepted and yields the root.
std::optional<std::string> pathInRoot(std::string_view root, std::string_view name) {
  std::error_code ec;
  fs::path r = fs::absolute(fs::path(root), ec).lexically_normal();
  if (ec) return std::nullopt;
  fs::path j = fs::absolute(fs::path(root) / fs::path(name), ec).lexically_normal();
  if (ec) return std::nullopt;
  std::string rs = r.string(), js = j.string();
  while (rs.size() > 1 && rs.back() == '/') rs.pop_back();
  while (js.size() > 1 && js.back() == '/') js.pop_back();
  // The added "/" keeps a sibling such as "/data/uploads2/x" out of "/data/uploads".
  if (js == rs || js.starts_with(rs + "/")) return js;
  return std::nullopt;
}

}  // namespace qirova::backup
