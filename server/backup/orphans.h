#pragma once
// Orphan files: uploads nothing references any more, app storage files of channels that
// are gone and page folders of pages that are gone. Upload deletions are guarded by a
// protection built from every source that can name an upload (any unreadable source
// stops the whole operation) and by an age floor.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "admin/service.h"

namespace qirova::backup {

struct OrphanTimings {
  std::chrono::seconds pending_floor{24 * 3600};  // uploads not yet claimed by a message
  std::chrono::seconds floor{3600};               // every other file
  // A live page's ".staging"/".old" folder changed this recently is still in use.
  std::chrono::seconds page_staging_grace{3600};
};

struct OrphanPaths {
  std::string data_dir;
  std::string uploads_dir() const;
  std::string storage_dir() const;  // <data>/qiroIO/storage
  std::string pages_dir() const;    // <data>/qiroPages
};

struct UploadProtection {
  std::unordered_set<std::string> referenced, referenced_folded, pending, pending_folded;
  bool isReferenced(std::string_view name) const;
  std::chrono::seconds minAge(std::string_view name, const OrphanTimings& t = {}) const;
};

// A failed build: the source's label and the error text.
struct SourceFailure {
  std::string label;
  std::string reason;
};
std::optional<SourceFailure> collectUploadProtection(db::Db& db, const OrphanPaths& p, UploadProtection& out);

// The absolute, cleaned join of root and name when it stays within root.
std::optional<std::string> pathInRoot(std::string_view root, std::string_view name);

// Upload references in running text (both patterns), each as "/uploads/<run>".
void ScanUploadReferences(std::string_view text, std::vector<std::string>& out);
// name, and name without trailing dots when something remains.
std::vector<std::string> judgedNames(std::string_view name);

// GET /admin/orphan-files.
admin::Outcome<boost::json::object> FindOrphanFiles(db::Db& db, const OrphanPaths& p, const OrphanTimings& t);
// DELETE /admin/orphan-files.
admin::Outcome<boost::json::object> DeleteOrphanFiles(db::Db& db, const OrphanPaths& p, const OrphanTimings& t,
                                                      const admin::Actor& actor,
                                                      const std::vector<std::string>& files);
// DELETE /admin/orphan-io-storage and /admin/orphan-page-dirs.
admin::Outcome<boost::json::object> DeleteOrphanIOStorage(db::Db& db, const OrphanPaths& p, const admin::Actor& actor,
                                                          const std::vector<std::string>& ids);
admin::Outcome<boost::json::object> DeleteOrphanPageDirs(db::Db& db, const OrphanPaths& p, const OrphanTimings& t,
                                                         const admin::Actor& actor,
                                                         const std::vector<std::string>& ids);

// The app storage and page folder sections of the listing (into `out`).
std::optional<SourceFailure> AddOrphanDirSections(db::Db& db, const OrphanPaths& p, const OrphanTimings& t,
                                                  boost::json::object& out);

// The text after the last "/" (the whole text when there is none).
std::string LastElement(std::string_view s);

// Total size of the regular files (and links, as themselves) under a folder; links never followed.
uint64_t TreeSize(const std::string& dir);

}  // namespace qirova::backup
