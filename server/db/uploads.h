#pragma once
// Upload bookkeeping: the provenance row of every stored upload, the claim of
// uploads by messages, ownership (may a user point a field at an upload) and
// removability (may a dropped file be deleted on its owner's behalf).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/attachments.h"
#include "db/sqlite.h"

namespace qirova::db {

// The claim refusal. Errors with this code are the refusal or wrap it (their
// message then adds the attachment index and reason in parentheses).
inline constexpr std::string_view kAttachmentNotClaimableCode = "ATTACHMENT_NOT_CLAIMABLE";
inline constexpr std::string_view kAttachmentNotClaimableText =
    "attachment was not uploaded by you, or has already been sent";
Error attachment_not_claimable();
bool is_attachment_not_claimable(const Error& e);

// The 18 upload purposes (name prefixes).
const std::vector<std::string>& upload_purposes();
bool is_claimable_prefix(std::string_view prefix);  // "msg" or "dm"

// <stem>_thumb.jpg and <stem>_preview.jpg, the stem being the name without the
// extension that follows its last "/" or "\".
std::string conventional_thumb_name(std::string_view name);
std::string conventional_preview_name(std::string_view name);

// Records a new, unclaimed upload (a duplicate name fails with the constraint error).
Status record_upload(Querier& q, std::string_view filename, std::string_view uploader_id, std::string_view purpose);

// Distinct upload names of the list, in order; derived names are checked, never claimed.
Result<std::vector<std::string>> claimable_upload_names(const std::vector<AttachmentDTO>& list);
// Names of the url and thumbnail_url of a message's attachment rows (none for id 0).
Result<std::vector<std::string>> attachment_names_for_message(Querier& q, int64_t message_id);

// Read-only check before a send (message_id 0) or an edit. For a new message
// existing claims are not looked at (the claim inside the writer refuses an
// upload another message holds); for an edit the upload must be unclaimed or
// claimed by that message already.
Status verify_attachments_claimable(Querier& q, const std::vector<AttachmentDTO>& list, std::string_view user_id,
                                    int64_t message_id);
// Claims the uploads for the message inside the message's transaction.
Status claim_uploads_for_message(Querier& q, const std::vector<AttachmentDTO>& list, std::string_view user_id,
                                 int64_t message_id);

// The user's own unclaimed upload of one of the purposes.
Result<bool> upload_owned_by(Querier& q, std::string_view url, std::string_view user_id,
                             const std::vector<std::string>& purposes);
// The same, also accepting the _thumb.jpg / _preview.jpg of exactly one such upload.
Result<bool> upload_or_derivative_owned_by(Querier& q, std::string_view url, std::string_view user_id,
                                           const std::vector<std::string>& purposes);
// "/uploads/<name>" of the upload that may be deleted, or "" when the file stays.
// An empty user id stands for a server-owned resource.
Result<std::string> upload_removable(Querier& q, std::string_view url, std::string_view user_id,
                                     const std::vector<std::string>& purposes);

// Deletes the rows claimed by the messages (runs of 500 ids).
Status release_uploads_for_messages(Querier& q, std::span<const int64_t> ids);
// Deletes the row of exactly this name.
Status release_upload_by_filename(Querier& q, std::string_view filename);

// Exposed for tests.
bool has_generated_upload_name(std::string_view name, const std::vector<std::string>& purposes);
Result<bool> upload_targets_contested(Querier& q, std::string_view name);
Result<bool> upload_row_exists_folded(Querier& q, std::string_view name);

}  // namespace qirova::db
