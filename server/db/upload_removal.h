#pragma once
// Upload files and their derivatives leave the uploads folder through here. While a backup
// writes its archive, removals are held: the database copy it took may still name those
// files, and a restored server must find a file for every row. A held name is written to a
// journal and removed once the archive is written, or at the next start when the server
// stopped meanwhile; either way only when no kept row names it by then.
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace qirova::db {

// The uploads folder whose removals a backup holds and the journal of held names. Set once
// at start-up, before anything is removed; removals in another folder are never held.
void set_upload_removal_journal(std::string upload_dir, std::string journal_path);

enum class Removal { Removed, Held, Failed };

// Unlinks the plain upload name `name` in `dir`, or journals it while a backup holds
// removals. A file already gone counts as removed; a name that is not one entry of the
// folder is refused. On failure *error gets the reason.
Removal remove_upload_file(const std::string& dir, const std::string& name, std::string* error = nullptr);

// Holds removals while alive. When the last hold ends, the held names go (through
// finish_held_removals on `q`).
class UploadRemovalHold {
 public:
  explicit UploadRemovalHold(Querier& q);
  ~UploadRemovalHold();
  UploadRemovalHold(const UploadRemovalHold&) = delete;
  UploadRemovalHold& operator=(const UploadRemovalHold&) = delete;

 private:
  Querier& q_;
};

// Removes the journaled names that no kept row references (db/upload_refs.h) and clears
// the journal; a referenced name stays on disk. Start-up runs it once the database is open.
// Does nothing while a hold is on.
void finish_held_removals(Querier& q);

}  // namespace qirova::db
