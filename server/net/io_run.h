#pragma once
// Inside server/net only: how every I/O thread of the layer runs its context.
#include <boost/asio/io_context.hpp>

#include <exception>

namespace qirova::net {

// Runs one I/O thread's context, SIGPIPE blocked on it. A throw that escapes a completion handler (the code
// under every handler catches what it knows of) is logged and the thread runs on: the
// handler's own references go with it, which ends only that connection.
void run_io(boost::asio::io_context& ioc, const char* what);

// Runs one completion handler's work: a throw from the code under it reaches `fault` with
// its text (each connection logs it once and closes only itself), never the I/O thread.
template <class F, class Fault>
void guarded(F&& work, Fault&& fault) noexcept {
  try {
    work();
  } catch (const std::exception& e) {
    fault(e.what());
  } catch (...) {
    fault("unknown exception");
  }
}

}  // namespace qirova::net
