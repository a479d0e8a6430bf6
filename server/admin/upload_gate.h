#pragma once
// The upload ownership gate for operations without a transport: a field that points
// at an uploaded file may only name the actor's own upload stored for one of the
// field's purposes. Empty and unchanged values pass.
#include <string_view>
#include <vector>

#include "admin/service.h"
#include "db/sqlite.h"

namespace qirova::admin {

// 400 UPLOAD_NOT_OWNED naming the field; the attempt is logged.
Refusal UnownedUpload(const Actor& a, std::string_view field, std::string_view url);

enum class UploadMatch { File, FileOrDerivative };  // derivative: the upload's _thumb.jpg / _preview.jpg
// Refuses a new value that is not `owner`'s upload (500 when the lookup fails).
Outcome<void> RequireOwnedUpload(db::Querier& q, const Actor& a, std::string_view field, std::string_view new_url,
                                 std::string_view old_url, std::string_view owner,
                                 const std::vector<std::string>& purposes, UploadMatch match = UploadMatch::File);

}  // namespace qirova::admin
