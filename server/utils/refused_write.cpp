/*
 * Maps a database error caused by a removed or banned writer to its HTTP answer. When
 * answer_refused_writer returns false, nothing was written and the caller still has to answer the
 * error.
 */
#include "utils/refused_write.h"

#include "db/relations.h"

namespace qirova::utils {

std::optional<WriterRefusal> writer_refusal(const Error& e) {
  if (db::is_writer_removed(e)) return WriterRefusal{401, "UNAUTHORIZED", "Invalid or expired token", false};
  if (db::is_writer_banned(e)) return WriterRefusal{403, "BANNED", "Your account has been banned", true};
  return std::nullopt;
}

bool answer_refused_writer(http::Ctx& ctx, const Error& e) {
  const auto r = writer_refusal(e);
  if (!r) return false;
  if (r->banned) ctx.error(r->status, r->code, r->message, boost::json::object{{"reason", ""}});
  else ctx.error(r->status, r->code, r->message);
  return true;
}

}  // namespace qirova::utils
