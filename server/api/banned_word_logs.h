#pragma once
// The banned-word log for administrators: GET (view_audit_log) and DELETE
// (manage_security) /admin/banned-word-logs.
#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

http::HandlerFn GetBannedWordLogsHandler(db::Db& db);
http::HandlerFn DeleteBannedWordLogsHandler(db::Db& db);
void register_banned_word_log_routes(http::Group& signed_in, db::Db& db);

}  // namespace qirova::api
