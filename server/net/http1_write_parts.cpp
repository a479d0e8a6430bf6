// Session members for several byte ranges of a file as one multipart body.
#include <unistd.h>

#include <array>
#include <cerrno>

#include "http/file_serve.h"
#include "net/http1_send.ipp"

namespace qirova::net {

// Several slices of one file, each after a text of its own, then a trailer text:
// the body of a multipart/byteranges answer, streamed in chunks.
struct PartsBody {
  struct value_type {
    std::shared_ptr<const http::OpenFile> file;
    std::vector<http::FilePart> parts;
    std::string trailer;
  };
  // The sum must match what the writer yields byte for byte, as write_parts hands it to
  // send_sized. Prefixes of 100 and 110 bytes, slices of 500 and 300 and a trailer of 40 give
  // 1050.
  static uint64_t size(const value_type& v) {
    uint64_t n = v.trailer.size();
    for (const auto& p : v.parts) n += p.prefix.size() + p.length;
    return n;
  }
  class writer {
   public:
    using const_buffers_type = asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(bhttp::header<isRequest, Fields>&, const value_type& v) : v_(v) {}
    void init(error_code& ec) { ec = {}; }
    // Each call yields one buffer, with true while more follow; i_, prefix_done_ and done_ keep
    // the place between calls.
    boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
      ec = {};
      while (i_ < v_.parts.size()) {
        const auto& p = v_.parts[i_];
        if (!prefix_done_) {
          prefix_done_ = true;
          done_ = 0;
          if (!p.prefix.empty()) return std::pair{const_buffers_type(p.prefix.data(), p.prefix.size()), true};
        }
        if (done_ < p.length) {
          // A slice of 40000 bytes goes out as 16384, 16384 and 7232 when each read is full; a
          // short read only moves done_ by what came.
          size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_.size(), p.length - done_));
          ssize_t got = ::pread(v_.file->fd, chunk_.data(), n, off_t(p.offset + done_));
          // Restarting the outer loop is harmless: prefix_done_ is set, so the prefix is not sent
          // twice.
          if (got < 0 && errno == EINTR) continue;
          if (got < 0) {
            ec = error_code(errno, boost::system::system_category());
            return boost::none;
          }
          // End of file inside a slice is an error, because the size already counted can no longer
          // be reached.
          if (got == 0) {
            ec = beast::errc::make_error_code(beast::errc::io_error);
            return boost::none;
          }
          done_ += uint64_t(got);
          // The buffer points into chunk_, which the next read overwrites, so it must be consumed
          // before get is called again.
          return std::pair{const_buffers_type(chunk_.data(), size_t(got)), true};
        }
        ++i_;
        prefix_done_ = false;
      }
      if (!trailer_done_) {
        trailer_done_ = true;
        return std::pair{const_buffers_type(v_.trailer.data(), v_.trailer.size()), false};
      }
      return boost::none;
    }

   private:
    // A reference, so the body must outlive the writer; prefix and trailer buffers point straight
    // into it.
    const value_type& v_;
    size_t i_ = 0;
    bool prefix_done_ = false, trailer_done_ = false;
    uint64_t done_ = 0;
    std::array<char, 16384> chunk_;  // one TLS record: what a slow reader's answer holds
  };
};

void Session::write_parts(std::shared_ptr<http::Ctx> ctx, bool keep) {
  auto file = http::answer_file(*ctx);
  if (!file) return write(std::move(ctx));
  http::Response& src = ctx->res;
  auto res = std::make_shared<bhttp::response<PartsBody>>();
  fill(*res, src, keep);
  res->body().file = std::move(file);
  res->body().parts = std::move(src.file_parts);
  res->body().trailer = std::move(src.body);
  // The size is taken from the response's own body, after the parts and trailer have moved there.
  return send_sized(res, PartsBody::size(res->body()), keep, ctx);
}

}  // namespace qirova::net
