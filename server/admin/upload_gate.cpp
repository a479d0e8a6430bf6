/*
 * Decides whether a field may take a new upload URL. RequireOwnedUpload lets empty and unchanged
 * values through, looks up the rest, and turns a negative answer into the refusal that
 * UnownedUpload builds and logs.
 */
#include "admin/upload_gate.h"

#include <boost/json.hpp>

#include "common/log.h"
#include "db/uploads.h"
#include "http/redact.h"

namespace qirova::admin {
namespace json = boost::json;

Refusal UnownedUpload(const Actor& a, std::string_view field, std::string_view url) {
  // The log gets the URL only in redacted form, and the answer names just the field.
  log::warn("[upload] rejected a file the caller does not own",
            {{"req_id", json::value(a.request_id)},
             {"user_id", json::value(a.user_id)},
             {"field", json::value(field)},
             {"url", json::value(http::RedactURL(url))}});
  Refusal r = refuse(400, "UPLOAD_NOT_OWNED", "The file was not uploaded by you for this purpose");
  r.details = json::object{{"field", field}};
  return r;
}

Outcome<void> RequireOwnedUpload(db::Querier& q, const Actor& a, std::string_view field, std::string_view new_url,
                                 std::string_view old_url, std::string_view owner,
                                 const std::vector<std::string>& purposes, UploadMatch match) {
  // An unchanged value skips the lookup, so saving a form again does not fail over a file that
  // someone else uploaded earlier.
  if (new_url.empty() || new_url == old_url) return {};
  auto owned = match == UploadMatch::File ? db::upload_owned_by(q, new_url, owner, purposes)
                                          : db::upload_or_derivative_owned_by(q, new_url, owner, purposes);
  // A failed lookup refuses with 500 instead of letting the value through, and stays distinct from
  // the 400 for a file that is not owned.
  if (!owned) {
    log::error("[upload] ownership lookup failed", {{"req_id", json::value(a.request_id)},
                                                     {"field", json::value(field)},
                                                     {"error", json::value(owned.error().message)}});
    return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to verify the uploaded file"));
  }
  if (!*owned) return std::unexpected(UnownedUpload(a, field, new_url));
  return {};
}

}  // namespace qirova::admin
