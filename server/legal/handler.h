#pragma once
// Legal routes: the public document embed and versions routes, the consent routes
// behind AccountGate, and the owner's EULA acceptance behind Gate.
#include "common/result.h"
#include "db/sqlite.h"
#include "http/context.h"
#include "http/embedfs.h"
#include "http/router.h"

namespace qirova::legal {

inline constexpr size_t kUserAgentMaxBytes = 512;

// The embedded documents, rooted at the program's "embed" folder.
Result<http::FileSet> EmbeddedFS();

http::HandlerFn embedHandlerFS(http::FileSet fs);  // GET /legal/embed/:doc/:lang
http::HandlerFn VersionsHandler();                  // GET /legal/versions
http::HandlerFn MeHandler(db::Db& db);              // GET /legal/me
http::HandlerFn SignHandler(db::Db& db);            // POST /legal/sign
http::HandlerFn AcceptEULAHandler(db::Db& db);      // POST /eula/accept

// Route registration, one call per group of the route table.
void register_legal_public_routes(http::Group& api, http::FileSet docs);
// /legal/me and /legal/sign with AccountGate (the group already runs AuthMiddleware).
void register_legal_account_routes(http::Group& account, db::Db& db);
// /eula/accept (the group already runs AuthMiddleware and Gate).
void register_eula_routes(http::Group& signed_in, db::Db& db);

}  // namespace qirova::legal
