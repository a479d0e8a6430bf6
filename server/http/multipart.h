#pragma once
// A streaming reader of multipart/form-data bodies: parts are read one after the
// other straight from the source, so memory stays one buffer whatever the size.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qirova::http {

// Reads up to n bytes; 0 at the end of the input.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;

// The boundary parameter of a "multipart/form-data" content type; nullopt for any
// other type or a missing, empty or over-long (70 characters) boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

struct PartHeader {
  std::string name;                     // the form field
  std::optional<std::string> filename;  // its last "/" element, when the part is a file
  std::string content_type;
};

struct MultipartLimits {
  size_t max_parts = 100;
  size_t max_header_bytes = 16 * 1024;  // one part's header block
  size_t buffer = 64 * 1024;            // bytes read from the source at a time (at least 4 KiB)
};

class MultipartReader {
 public:
  MultipartReader(ReadFn src, std::string boundary, MultipartLimits limits = {});

  // The next part's header, skipping what is left of the current part; nullopt after
  // the closing delimiter. Broken framing, too many parts or a source error fail
  // (the source's own error is passed through unchanged).
  Result<std::optional<PartHeader>> next_part();
  // Up to n bytes of the current part; 0 at its end.
  Result<size_t> read(char* out, size_t n);
  // The current part's next bytes where they lie in the reader's buffer, valid until the
  // next call; empty at its end. The buffer is topped up from the source first, so a
  // caller that writes each view writes in pieces of about the buffer's size: the few
  // bytes held back while a boundary may be starting go out with the next view.
  Result<std::string_view> read_view();
  // The rest of the current part as text; fails past `cap` bytes.
  Result<std::string> read_all(size_t cap);

 private:
  enum class State { Preamble, Header, Data, AfterPart, Done };
  // Makes at least `want` bytes available (fewer only at end of input); false at EOF.
  Result<bool> fill(size_t want);
  // Bytes of the current part ready to be handed out (none past a possible delimiter);
  // at the part's end it moves past the delimiter and gives 0 with `ended` set.
  Result<size_t> ready(bool& ended);
  size_t avail() const { return end_ - start_; }
  std::string_view view() const { return {buf_.data() + start_, avail()}; }
  Status after_delimiter();
  Result<PartHeader> parse_header(std::string_view block);

  ReadFn src_;
  std::string delim_;  // "\r\n--" + boundary
  MultipartLimits limits_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  State state_ = State::Preamble;
  size_t parts_ = 0;
};

}  // namespace qirova::http
