// The transports' own reads and writes, compiled once each with the erased handler.
#include "net/any_stream.h"

#include "net/server_internal.h"

namespace qirova::net {

namespace {

// The erased handler as the transport sees it: it runs on the connection's executor (where
// every handler of a connection runs anyway), and the transport's operations allocate from
// Asio's own recycling allocator.
struct OnStream {
  using executor_type = AnyStream::executor_type;
  AnyStream::Handler h;
  executor_type ex;
  executor_type get_executor() const noexcept { return ex; }
  void operator()(error_code ec, size_t n) { std::move(h)(ec, n); }
};

}  // namespace

template <class Stream>
AnyStream::executor_type AnyStreamOf<Stream>::get_executor() {
  return s_.get_executor();
}

template <class Stream>
void AnyStreamOf<Stream>::read_some(asio::mutable_buffer b, Handler h) {
  s_.async_read_some(b, OnStream{std::move(h), s_.get_executor()});
}

template <class Stream>
void AnyStreamOf<Stream>::write_some(std::span<const asio::const_buffer> bufs, Handler h) {
  s_.async_write_some(bufs, OnStream{std::move(h), s_.get_executor()});
}

template class AnyStreamOf<TlsStream>;

}  // namespace qirova::net
