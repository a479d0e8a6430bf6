#pragma once
// Inside server/net only: how every I/O thread of the layer runs its context.
#include <boost/asio/io_context.hpp>

namespace qirova::net {

// Runs one I/O thread's context. A throw that escapes a completion handler (the code
// under every handler catches what it knows of) is logged and the thread runs on: the
// handler's own references go with it, which ends only that connection.
void run_io(boost::asio::io_context& ioc, const char* what);

}  // namespace qirova::net
