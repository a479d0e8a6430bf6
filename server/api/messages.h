#pragma once
// Message history pages and direct-message conversations over REST: thin adapters
// over the message service.
#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

http::HandlerFn GetMessagesHandler(db::Db& db);    // GET /channels/:id/messages
http::HandlerFn GetDMMessagesHandler(db::Db& db);  // GET /dms/:dm_id/messages
http::HandlerFn ListDMsHandler(db::Db& db);        // GET /dms
http::HandlerFn CreateDMHandler(db::Db& db);       // POST /dms

http::HandlerFn GetReadsHandler(db::Db& db);       // GET /reads
http::HandlerFn MarkReadHandler(db::Db& db);       // POST /mark-read

void register_message_routes(http::Group& g, db::Db& db);

}  // namespace qirova::api
