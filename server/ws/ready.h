#pragma once
// "READY": the bootstrap snapshot the handshake queues right after HELLO.
#include "common/result.h"
#include "ws/session.h"

namespace qirova::ws {

// Builds READY from the database and the live state and queues it as a required
// send. Error "session send buffer full or closed" when it could not be queued; the
// handshake then sends ERROR "INTERNAL_ERROR" "Failed to initialise session".
Status SendReady(Session& s);

}  // namespace qirova::ws
