#pragma once
// "READY": the bootstrap snapshot the handshake queues right after HELLO.
#include <boost/json/object.hpp>
#include <string_view>

#include "common/result.h"
#include "db/sqlite.h"
#include "ws/session.h"

namespace qirova::ws {

class Hub;

// The READY payload for one user: its 22 members in ascending key order. `hub`
// (may be null) answers who is online. Any failed read is logged at error level and
// returned; no part of READY is ever left empty in its place.
Result<boost::json::object> BuildReadyPayload(db::Db& db, const Hub* hub, std::string_view user_id);

// Builds READY from the database and the live state and queues it as a required
// send. When it cannot be built (a database error, a missing account) the session
// is closed with 1011 "INTERNAL_ERROR" and the error returned. Error "session send
// buffer full or closed" when it could not be queued (the session is evicted).
Status SendReady(Session& s);

}  // namespace qirova::ws
