/*
 * Decides whether a handler may put an upload URL into a field, and writes the error answer itself
 * when it may not. Both require functions run gate_upload and differ only in the lookup they pass.
 * After a false return the handler must stop without writing a second answer.
 */
#include "utils/upload_gate.h"

#include "db/uploads.h"
#include "http/redact.h"

namespace qirova::utils {

void reject_unowned_upload(http::Ctx& ctx, std::string_view field, std::string_view url) {
  // The log gets the URL in redacted form, while the answer names only the field.
  http::LogWithReq(&ctx, log::Level::Warn, "[upload] rejected a file the caller does not own",
                   log::Attr{"user_id", boost::json::string(ctx.user_id)}, log::Attr{"field", boost::json::string(field)},
                   log::Attr{"url", boost::json::string(http::RedactURL(url))});
  ctx.error(400, "UPLOAD_NOT_OWNED", "The file was not uploaded by you for this purpose",
            boost::json::object{{"field", field}});
}

bool gate_upload(http::Ctx& ctx, db::Querier& q, const UploadLookup& lookup, std::string_view field,
                 std::string_view new_url, std::string_view old_url, std::string_view user_id,
                 const std::vector<std::string>& purposes) {
  // Comes before the lookup, so resending the stored value passes even if that upload would no
  // longer qualify, for example once a message has claimed it.
  if (new_url.empty() || new_url == old_url) return true;
  auto owned = lookup(q, new_url, user_id, purposes);
  // Tests whether the lookup worked, not what it found; a failed lookup blocks the change.
  if (!owned) {
    http::LogWithReq(&ctx, log::Level::Error, "[upload] ownership lookup failed",
                     log::Attr{"field", boost::json::string(field)},
                     log::Attr{"error", boost::json::string(owned.error().message)});
    ctx.error(500, "INTERNAL_ERROR", "Failed to verify the uploaded file");
    return false;
  }
  if (*owned) return true;
  reject_unowned_upload(ctx, field, new_url);
  return false;
}

bool require_owned_upload(http::Ctx& ctx, db::Querier& q, std::string_view field, std::string_view new_url,
                          std::string_view old_url, std::string_view user_id,
                          const std::vector<std::string>& purposes) {
  return gate_upload(ctx, q, db::upload_owned_by, field, new_url, old_url, user_id, purposes);
}

bool require_owned_upload_or_derivative(http::Ctx& ctx, db::Querier& q, std::string_view field,
                                        std::string_view new_url, std::string_view old_url, std::string_view user_id,
                                        const std::vector<std::string>& purposes) {
  return gate_upload(ctx, q, db::upload_or_derivative_owned_by, field, new_url, old_url, user_id, purposes);
}

}  // namespace qirova::utils
