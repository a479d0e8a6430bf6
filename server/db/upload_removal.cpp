#include "db/upload_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "common/encoding.h"
#include "common/fd_read.h"
#include "common/log.h"
#include "db/attachments.h"
#include "db/upload_refs.h"

namespace qirova::db {
namespace {

constexpr size_t kJournalCap = 256u << 20;  // a journal past this is not ours to read whole

struct HoldState {
  std::mutex m;  // holds, paths and journal appends
  int holds = 0;
  std::string upload_dir, journal;
  std::mutex finishing;  // one finish at a time (it queries the database: never under m)
};

HoldState& state() {
  static HoldState s;
  return s;
}

std::string releasing_path(const std::string& journal) { return journal + ".releasing"; }

bool append_line(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::string text = line + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  return ::close(fd) == 0 && ok;
}

std::optional<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  auto text = read_to_end(fd, kJournalCap);
  ::close(fd);
  return text;
}

// The plain names of the journal text, each once.
std::vector<std::string> journal_names(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!is_plain_upload_name(line)) continue;
    if (seen.emplace(line).second) out.emplace_back(line);
  }
  return out;
}

// The uploads folder, whatever path names it.
bool same_folder(const std::string& dir, const HoldState& s) {
  if (dir == s.upload_dir) return true;
  struct stat a{}, b{};
  return !s.upload_dir.empty() && ::stat(dir.c_str(), &a) == 0 && ::stat(s.upload_dir.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Removal unlink_now(const std::string& path, std::string* error) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Removal::Removed;
  if (error) *error = std::strerror(errno);
  return Removal::Failed;
}

// Removes the names of a journal being released that no kept row names, then the journal;
// false when it must stay (the reference check failed).
bool release_journal(Querier& q, const std::string& dir, const std::string& path) {
  auto text = read_file(path);
  if (!text) return true;  // none
  auto names = journal_names(*text);
  auto used = upload_names_in_use(q, names);
  if (!used) {
    log::warn("[backup] reference check of held upload removals failed; they are tried again later",
              {{"count", int64_t(names.size())}, {"error", boost::json::string(used.error().message)}});
    return false;
  }
  int64_t removed = 0, kept = 0;
  for (const auto& n : names) {
    if (used->contains(str::lower(n))) {
      ++kept;
      continue;
    }
    std::string error;
    if (unlink_now(dir + "/" + n, &error) == Removal::Removed) ++removed;
    else
      log::warn("[backup] a held upload removal failed",
                {{"name", boost::json::string(n)}, {"error", boost::json::string(error)}});
  }
  ::unlink(path.c_str());
  if (removed + kept > 0)
    log::info("[backup] held upload removals carried out", {{"removed", removed}, {"still_referenced", kept}});
  return true;
}

}  // namespace

void set_upload_removal_journal(std::string upload_dir, std::string journal_path) {
  auto& s = state();
  std::lock_guard lock(s.m);
  s.upload_dir = std::move(upload_dir);
  s.journal = std::move(journal_path);
}

Removal remove_upload_file(const std::string& dir, const std::string& name, std::string* error) {
  if (!is_plain_upload_name(name)) {
    if (error) *error = "not an upload name";
    return Removal::Failed;
  }
  const std::string path = dir + "/" + name;
  auto& s = state();
  {
    std::lock_guard lock(s.m);
    // A removal that finds no hold ran after its change was committed and before any
    // backup's copy began, so no copy names the file.
    if (s.holds > 0 && same_folder(dir, s)) {
      if (append_line(s.journal, name)) return Removal::Held;
      log::warn("[backup] could not journal a held upload removal; keeping the file",
                {{"name", boost::json::string(name)}, {"error", boost::json::string(std::strerror(errno))}});
      if (error) *error = "held";
      return Removal::Failed;
    }
  }
  return unlink_now(path, error);
}

UploadRemovalHold::UploadRemovalHold(Querier& q) : q_(q) {
  auto& s = state();
  std::lock_guard lock(s.m);
  ++s.holds;
}

UploadRemovalHold::~UploadRemovalHold() {
  auto& s = state();
  {
    std::lock_guard lock(s.m);
    --s.holds;
  }
  finish_held_removals(q_);
}

void finish_held_removals(Querier& q) {
  auto& s = state();
  std::lock_guard finishing(s.finishing);
  std::string dir, journal;
  {
    std::lock_guard lock(s.m);
    if (s.journal.empty()) return;
    dir = s.upload_dir;
    journal = s.journal;
  }
  const std::string releasing = releasing_path(journal);
  // A release a stop cut short goes first. Its names' rows were gone before its hold
  // ended, so no later copy names them: a hold taken meanwhile does not matter.
  if (!release_journal(q, dir, releasing)) return;
  {
    std::lock_guard lock(s.m);
    // The live journal's names may still be named by the copy of a running backup.
    if (s.holds > 0) return;
    if (::rename(journal.c_str(), releasing.c_str()) != 0) return;
  }
  release_journal(q, dir, releasing);
}

}  // namespace qirova::db
