#pragma once
// Request bodies. Each route declares how its body is taken (BodySpec); the network
// layer reads a buffered body up to the limit before the handler runs, or hands a
// streamed body to the handler as a BodyStream that reads from the connection.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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

// A response body made piece by piece while it is sent (Response::source): the
// network layer writes the header, then pulls one piece at a time and asks for the next
// only once the previous one is written, so at most one piece is held per answer.
class BodySource {
 public:
  // Dropped early (the client left, the server stops) or after the last piece: either
  // way the producer's resources go with it. Usually destroyed on a worker thread.
  virtual ~BodySource() = default;
  // The next piece into `out` (empty on entry). True: more may follow; false: the body
  // ends after `out`. Runs on a worker thread and may block. A failure before the first
  // byte turns the answer into a 500; after it, the connection (HTTP/1.1) or the
  // stream (HTTP/2) is aborted, as the answer cannot be completed.
  virtual Result<bool> next(std::string& out) = 0;
};

}  // namespace qirova::http
