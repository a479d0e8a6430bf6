#pragma once
// The ownership gate every handler puts in front of a field that points at an
// uploaded file: the new URL must be the caller's own upload, not claimed by a
// message, stored for one of the field's purposes. Empty and unchanged values pass.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/sqlite.h"
#include "http/context.h"

namespace qirova::utils {

using UploadLookup = std::function<Result<bool>(db::Querier&, std::string_view url, std::string_view user_id,
                                                const std::vector<std::string>& purposes)>;

// True when the handler may go on; false when the answer is already written.
bool gate_upload(http::Ctx& ctx, db::Querier& q, const UploadLookup& lookup, std::string_view field,
                 std::string_view new_url, std::string_view old_url, std::string_view user_id,
                 const std::vector<std::string>& purposes);
// The gate with upload_owned_by.
bool require_owned_upload(http::Ctx& ctx, db::Querier& q, std::string_view field, std::string_view new_url,
                          std::string_view old_url, std::string_view user_id, const std::vector<std::string>& purposes);
// The gate with upload_or_derivative_owned_by (also the upload's _thumb.jpg / _preview.jpg).
bool require_owned_upload_or_derivative(http::Ctx& ctx, db::Querier& q, std::string_view field,
                                        std::string_view new_url, std::string_view old_url, std::string_view user_id,
                                        const std::vector<std::string>& purposes);
// 400 UPLOAD_NOT_OWNED naming the field.
void reject_unowned_upload(http::Ctx& ctx, std::string_view field, std::string_view url);

}  // namespace qirova::utils
