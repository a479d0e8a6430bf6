#include "utils/refused_write.h"

#include "db/relations.h"

namespace qirova::utils {

bool answer_refused_writer(http::Ctx& ctx, const Error& e) {
  if (db::is_writer_removed(e)) {
    ctx.error(401, "UNAUTHORIZED", "Invalid or expired token");
    return true;
  }
  if (db::is_writer_banned(e)) {
    ctx.error(403, "BANNED", "Your account has been banned", boost::json::object{{"reason", ""}});
    return true;
  }
  return false;
}

}  // namespace qirova::utils
