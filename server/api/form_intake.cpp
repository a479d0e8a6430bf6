/*
 * Pulls a multipart body through the form reader and sorts its parts: the first matching file part
 * goes to the temporary file, other file parts are drained, text fields are read under a cap and
 * kept if asked for. Each part is consumed to its end before the next is requested. A failure
 * returns at once with that step's error, and the TempFile stays with the caller.
 */
#include "api/form_intake.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/crypto.h"
#include "common/encoding.h"
#include "http/body_cap.h"
#include "http/multipart.h"

namespace qirova::api {

namespace {

constexpr size_t kCopyBuf = 32768;
// The form reader's buffer: the file part goes to disk straight from it, in writes of about
// this size (one piece of a streamed body); the bytes it holds back while a boundary may
// be starting join the next write instead of making a small write of their own.
constexpr size_t kFormBuffer = 256 * 1024;
constexpr size_t kSniffBytes = 512;

Status drain_part(http::MultipartReader& form, std::vector<char>& buf) {
  for (;;) {
    auto n = form.read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) return {};
  }
}

Result<ReceivedFile> receive_file(http::MultipartReader& form, const http::PartHeader& h, TempFile& tmp,
                                  const std::string& tmp_dir, const FormSpec& spec) {
  if (auto st = tmp.create(tmp_dir); !st) return fail(st.error());
  ReceivedFile rf;
  rf.filename = *h.filename;
  for (;;) {
    auto v = form.read_view();
    if (!v) return fail(v.error());
    if (v->empty()) break;
    // Collects the first 512 bytes across views: after views of 300 and 1000 bytes, head holds 300
    // + 212.
    if (rf.head.size() < kSniffBytes) rf.head.append(v->data(), std::min(v->size(), kSniffBytes - rf.head.size()));
    rf.size += static_cast<int64_t>(v->size());
    // Checked before the write, so the view that passes the cap never reaches the disk. With a cap
    // of 100, views of 60 and 60 store 60 bytes and then fail; a file of exactly 100 passes.
    if (spec.file_cap && uint64_t(rf.size) > *spec.file_cap) return fail(std::string(kFileTooLarge), "file too large");
    if (auto st = tmp.write_all(v->data(), v->size()); !st) return fail(st.error());
  }
  return rf;
}

}  // namespace

// A streamed body may have no declared length; a buffered one gives its actual size.
std::optional<uint64_t> DeclaredBodyLength(const http::Ctx& ctx) {
  if (ctx.req.body_stream) return ctx.req.body_stream->content_length();
  return ctx.req.body.size();
}

Result<ReceivedForm> ReceiveForm(http::Ctx& ctx, TempFile& tmp, const std::string& tmp_dir, const FormSpec& spec) {
  auto boundary = http::multipart_boundary(ctx.req.headers.get_or("Content-Type"));
  if (!boundary) return fail("request is not a multipart form");
  uint64_t consumed = 0;
  http::MultipartReader form(http::capped_body(ctx, spec.body_cap, consumed), *boundary,
                             http::MultipartLimits{.buffer = kFormBuffer});
  ReceivedForm out;
  std::vector<char> buf(kCopyBuf);
  for (;;) {
    auto part = form.next_part();
    if (!part) return fail(part.error());
    if (!*part) break;
    const http::PartHeader& h = **part;
    if (h.name == spec.file_field && h.filename && !out.file) {
      auto f = receive_file(form, h, tmp, tmp_dir, spec);
      if (!f) return fail(f.error());
      out.file = std::move(*f);
    } else if (h.filename) {
      if (auto st = drain_part(form, buf); !st) return fail(st.error());
    } else {
      // Unwanted fields are read too, so field_cap can refuse the form on a field that would be
      // dropped.
      auto v = form.read_all(spec.field_cap);
      if (!v) return fail(v.error());
      bool keep = std::find(spec.keep_fields.begin(), spec.keep_fields.end(), h.name) != spec.keep_fields.end();
      if (keep && !out.fields.contains(h.name)) out.fields[h.name] = std::move(*v);
    }
  }
  return out;
}

}  // namespace qirova::api
