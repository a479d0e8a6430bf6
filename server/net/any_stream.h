#pragma once
// Inside server/net only: a byte stream (the connection type, plain or TLS) seen through a
// type that erases its handlers.
//
// Asio's and Beast's composed operations (async_write, the HTTP serializer's writes) are
// templates on the stream and on the completion handler. Run on a Stream directly, each
// call site compiles the whole chain again, down to the transport's operations. Run on an
// AnyStream, they are compiled for this one type, and the transport's own operations
// once, with one erased handler type
// (any_stream.cpp). The cost at run time is one virtual call and one handler allocation
// (from Asio's recycling allocator) per read or write call on the socket.
//
// Like the stream under it, an AnyStream takes one pending read and one pending write.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>
#include <vector>

namespace qirova::net {

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  // At most this many buffers go to one write call (what Asio gives the socket at once).
  static constexpr std::size_t kMaxBuffers = 64;

  AnyStream() = default;
  AnyStream(const AnyStream&) = delete;
  AnyStream& operator=(const AnyStream&) = delete;
  virtual ~AnyStream() = default;

  virtual executor_type get_executor() = 0;

  // Reads into the first buffer of the sequence (every caller here passes one).
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto&& handler, boost::asio::mutable_buffer b) { read_some(b, Handler(std::move(handler))); }, token,
        first(bufs));
  }

  // Writes from up to kMaxBuffers buffers of the sequence (a partial write, as any may be).
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto&& handler, const ConstBuffers& b) {
          out_.clear();
          for (auto it = boost::asio::buffer_sequence_begin(b), end = boost::asio::buffer_sequence_end(b);
               it != end && out_.size() < kMaxBuffers; ++it)
            out_.emplace_back(*it);
          write_some(out_, Handler(std::move(handler)));
        },
        token, bufs);
  }

 protected:
  virtual void read_some(boost::asio::mutable_buffer b, Handler h) = 0;
  // `bufs` stays valid until h runs (the one pending write's own storage).
  virtual void write_some(std::span<const boost::asio::const_buffer> bufs, Handler h) = 0;

 private:
  template <class MutableBuffers>
  static boost::asio::mutable_buffer first(const MutableBuffers& bufs) {
    auto it = boost::asio::buffer_sequence_begin(bufs);
    if (it == boost::asio::buffer_sequence_end(bufs)) return {};
    return boost::asio::mutable_buffer(*it);
  }
  std::vector<boost::asio::const_buffer> out_;
};

// The AnyStream over a stream owned elsewhere (a connection's member). Its members are
// compiled in any_stream.cpp for the connection type (TlsStream).
template <class Stream>
class AnyStreamOf final : public AnyStream {
 public:
  explicit AnyStreamOf(Stream& s) : s_(s) {}
  executor_type get_executor() override;

 protected:
  void read_some(boost::asio::mutable_buffer b, Handler h) override;
  void write_some(std::span<const boost::asio::const_buffer> bufs, Handler h) override;

 private:
  Stream& s_;
};

}  // namespace qirova::net
