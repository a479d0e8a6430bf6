#pragma once
// GET /ws/terminal: the web terminal for the owner and the people on the terminal
// lists (`perm::CanAccessTerminal`), a side socket with the usual re-checks.
#include <string>

#include "http/router.h"
#include "terminal/timings.h"
#include "ws/hub.h"

namespace qirova::terminal {

http::HandlerFn TerminalHandler(std::string secret, ws::Hub& hub, Timings t = {});

}  // namespace qirova::terminal
