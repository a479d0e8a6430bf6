#pragma once
// Message attachments: the payload record, the accepted upload-URL form, the
// validation and clamping of a client's list, storing a message together with
// its attachments and upload claims, edits, and the reads for history.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/schema_channels.h"
#include "db/sqlite.h"

namespace qirova::db {

inline constexpr size_t kMaxAttachments = 10;
inline constexpr int64_t kMaxAttachmentSizeBytes = int64_t(1) << 40;
inline constexpr size_t kMaxAttachmentFilenameChars = 255;
inline constexpr size_t kMaxAttachmentMimeChars = 128;
inline constexpr int64_t kMaxAttachmentDimension = 65535;
// Longest id list one IN (...) condition carries.
inline constexpr size_t kIdChunk = 500;

// One attachment as payloads carry it and as packages hand it on.
struct AttachmentDTO {
  std::string url;
  std::string thumbnail_url{};
  std::string preview_url{};
  std::string filename{};
  std::string mime_type{};
  int64_t size_bytes = 0;
  int64_t width = 0;
  int64_t height = 0;
  // Set by retention eviction; never taken from a client.
  std::optional<time::TimePoint> evicted_at{};

  bool operator==(const AttachmentDTO&) const = default;
};

// {"url", then the other members only when set}; evicted_at as RFC 3339.
boost::json::object to_json(const AttachmentDTO& a);
// One payload record per stored row, in the same order.
std::vector<AttachmentDTO> to_attachment_dtos(const std::vector<MessageAttachment>& rows);
// Always an array ([] for none), never null.
boost::json::array attachments_json(const std::vector<AttachmentDTO>& list);
// Reads one attachment from a client payload; unknown members are ignored and
// evicted_at is never taken. nullopt when the value is not an object or a member
// has the wrong type.
std::optional<AttachmentDTO> attachment_from_json(const boost::json::value& v);

// True for a name that stays one entry of the uploads directory: not empty,
// not "." or "..", no "/", "\" or NUL, and its own base name on this platform.
bool is_plain_upload_name(std::string_view name);
// The upload name behind "/uploads/<plain name>", else nullopt.
std::optional<std::string> upload_filename(std::string_view url);
// The accepted attachment URL form with a plain upload name.
bool is_trackable_upload_url(std::string_view url);

// Checks and clamps a client's list; the errors are shown to the client.
Result<std::vector<AttachmentDTO>> validate_attachments(std::vector<AttachmentDTO> list);

struct NormalizedAttachments {
  std::vector<AttachmentDTO> list;
  std::string mirror_url;  // first URL, "" when none
};
// Accepts old clients that send a single attachment_url.
Result<NormalizedAttachments> normalize_attachments(std::vector<AttachmentDTO> list, std::string_view legacy_url);

// The first attachment's URL, or "".
std::string mirror_for_payload(const std::vector<AttachmentDTO>& list);

// Splits ids into consecutive runs of at most `n`.
std::vector<std::span<const int64_t>> chunk_ids(std::span<const int64_t> ids, size_t n = kIdChunk);

// Inserts the message, claims the uploads the list names for it on behalf of its
// author, and stores the attachment rows, all on the caller's transaction; the
// caller rolls back on any error. The list has passed normalize_attachments.
// The database fills msg.id and msg.created_at.
// A claim failure is returned unchanged (is_attachment_not_claimable() is true).
Status insert_message_with_attachments(Tx& tx, Message& msg, const std::vector<AttachmentDTO>& list);
// The same for a channel message whose insert itself requires the channel row: false
// (nothing stored, no claim) when the channel no longer exists.
Result<bool> insert_channel_message_with_attachments(Tx& tx, Message& msg, const std::vector<AttachmentDTO>& list);

// Edit: claims the new list's uploads for the message on behalf of user_id,
// replaces its attachment rows and its attachment_url mirror. Releases nothing.
Status replace_attachments_for_message(Tx& tx, int64_t message_id, std::string_view user_id,
                                       const std::vector<AttachmentDTO>& list);

// Position order; [] when none.
Result<std::vector<AttachmentDTO>> get_attachments_for_message(Querier& q, int64_t message_id);
// Messages without attachments have no entry. Runs of 500 ids.
Result<std::map<int64_t, std::vector<AttachmentDTO>>> get_attachments_for_messages(Querier& q,
                                                                                    std::span<const int64_t> ids);

// Attachment rows that belong to an existing message, evicted or not.
Result<int64_t> count_uploaded_attachments(Querier& q);

// Start-up back-fills for databases written before attachment and upload rows
// existed; both only add what is missing.
// One position-0 attachment row for every message with only attachment_url.
Status backfill_message_attachment_rows(Querier& q);
// One uploads row per attached, not evicted upload file that has none.
Status backfill_attachment_upload_rows(Querier& q);

}  // namespace qirova::db
