// Session<Stream> members for a file answer: the whole file or one byte range of it.
// Included once per stream type by http1_write_file_tcp.cpp and http1_write_file_tls.cpp.
#pragma once
#include <cerrno>

#include <boost/beast/core/file.hpp>
#include <boost/beast/http/basic_file_body.hpp>

#include <array>

#include "http/file_serve.h"
#include "net/http1_send.ipp"

namespace qirova::net {

// A file seen from an offset for a fixed length, so a byte range streams like a file.
class SliceFile {
 public:
  bool is_open() const { return f_.is_open(); }
  void close(error_code& ec) { f_.close(ec); }
  void open(const char* path, beast::file_mode mode, error_code& ec) { f_.open(path, mode, ec); }
  bool select(uint64_t off, std::optional<uint64_t> len, error_code& ec) {
    uint64_t total = f_.size(ec);
    if (ec) return false;
    if (off > total) off = total;
    off_ = off;
    len_ = len ? std::min(*len, total - off) : total - off;
    f_.seek(off_, ec);
    return !ec;
  }
  uint64_t size(error_code& ec) const {
    ec = {};
    return len_;
  }
  uint64_t pos(error_code& ec) const { return f_.pos(ec) - off_; }
  void seek(uint64_t o, error_code& ec) { f_.seek(off_ + o, ec); }
  size_t read(void* buf, size_t n, error_code& ec) const { return f_.read(buf, n, ec); }
  size_t write(const void*, size_t, error_code& ec) {
    ec = beast::errc::make_error_code(beast::errc::operation_not_supported);
    return 0;
  }

 private:
  beast::file f_;
  uint64_t off_ = 0, len_ = 0;
};

using FileBody = bhttp::basic_file_body<SliceFile>;

template <class Stream>
void Session<Stream>::write_file(std::shared_ptr<http::Ctx> ctx, bool keep) {
  http::Response& src = ctx->res;
  auto res = std::make_shared<bhttp::response<FileBody>>();
  error_code ec;
  SliceFile f;
  f.open(src.file_path.c_str(), beast::file_mode::scan, ec);
  if (!ec) f.select(src.file_offset, src.file_length, ec);
  if (!ec) res->body().reset(std::move(f), ec);
  if (ec) {
    int err = ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()
                  ? ec.value()
                  : EIO;
    if (err != ENOENT && err != ENOTDIR)
      log::warn("file response failed", {{"error", boost::json::string(ec.message())}});
    http::file_answer_failed(ctx->res, err);
    return write(std::move(ctx));
  }
  fill(*res, src, keep);
  return send_sized(res, res->body().size(), keep, ctx);
}

}  // namespace qirova::net
