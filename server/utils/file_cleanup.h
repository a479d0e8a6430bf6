#pragma once
// Upload files leave the uploads directory only through here: a stored upload
// goes together with its derived images, and a file an object stopped using is
// removed only when its provenance row proves whose it was and no stored row
// still points at it. In every doubtful case the file stays.
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "http/context.h"

namespace qirova::utils {

// One URL an object stopped using: the owner whose upload it must have been
// (empty for server-wide objects, which accept any uploader) and the purposes
// the field accepts.
struct DroppedUpload {
  std::string url;
  std::string owner;
  std::vector<std::string> purposes;
};
DroppedUpload dropped(std::string url, std::string owner, std::vector<std::string> purposes);

// The name without its extension (after the last "/" or "\") plus the suffix.
std::string replace_ext(std::string_view name, std::string_view suffix);
// Each plain name followed by its _thumb.jpg and _preview.jpg, no duplicates.
std::vector<std::string> upload_file_targets(const std::vector<std::string>& names);
// Removes the targets of the names inside dir; errors are ignored (a missing
// derivative is normal). Does nothing for an empty dir. True when a running backup
// holds the removals (db/upload_removal.h): the files go once its archive is written.
bool remove_upload_files(const std::string& dir, const std::vector<std::string>& names);
// The same for one "/uploads/<name>" URL; anything else is left alone.
bool remove_attachment_file(const std::string& dir, std::string_view url);

// Call after the change that dropped the URLs is stored. Never fails: problems
// are logged (with the request id when ctx is given) and the files kept.
void remove_dropped_uploads(db::Querier& q, const std::string& upload_dir, const http::Ctx* ctx,
                            const std::vector<DroppedUpload>& drops);

// A sticker's thumbnail must be empty, the file itself, or the file's own _thumb.jpg.
bool sticker_thumbnail_allowed(std::string_view file_url, std::string_view thumbnail_url);
// Uploaded badge icons come only through the badge icon route.
bool badge_icon_upload_allowed(std::string_view new_icon, std::string_view old_icon);

}  // namespace qirova::utils
