#pragma once
// Request bodies. Each route declares how its body is taken (BodySpec); the network
// layer reads a buffered body up to the limit before the handler runs, or hands a
// streamed body to the handler as a BodyStream that reads from the connection.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/result.h"

namespace qirova::http {

inline constexpr uint64_t kDefaultBodyLimit = 1048576;  // 1 MiB

struct BodySpec {
  enum class Mode {
    // Read whole into Request::body; past the limit the frame answers 413
    // PAYLOAD_TOO_LARGE and closes the connection.
    Buffered,
    // As Buffered, but past the limit the handler runs with Request::body_overflow
    // set (and no body) and answers itself; the connection closes afterwards.
    OverflowToHandler,
    // Not read before the handler: Request::body_stream reads it. The handler
    // enforces its own cap; unread rest closes the connection.
    Streamed,
  };
  uint64_t limit = kDefaultBodyLimit;
  Mode mode = Mode::Buffered;
};

// A request body read on demand from a worker thread (blocking).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Up to n bytes into buf; 0 at the end of the body. Fails when the client goes
  // away, the framing is broken, or no byte arrives within the stall time-out.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // The declared Content-Length (none for a chunked body).
  virtual std::optional<uint64_t> content_length() const = 0;
  // True once the whole body has been read.
  virtual bool finished() const = 0;
};

}  // namespace qirova::http
