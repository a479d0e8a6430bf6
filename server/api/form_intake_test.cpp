// The file part of a streamed form is stored byte for byte wherever the closing boundary
// falls: at a piece's end, straddling it, at the edge of the form reader's buffer, or
// behind file bytes that look like the start of a boundary.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "api/form_intake.h"
#include "testutil/process.h"

using namespace qirova;

namespace {

// A request body handed over in pieces of a fixed size, as the network layer does.
class PiecedBody : public http::BodyStream {
 public:
  PiecedBody(std::string body, size_t piece) : body_(std::move(body)), piece_(piece) {}
  Result<size_t> read(char* out, size_t n) override {
    if (at_ == body_.size()) return size_t{0};
    if (in_piece_ == 0) in_piece_ = std::min(piece_, body_.size() - at_);
    size_t k = std::min(n, in_piece_);
    std::copy_n(body_.data() + at_, k, out);
    at_ += k;
    in_piece_ -= k;
    return k;
  }
  std::optional<uint64_t> content_length() const override { return body_.size(); }
  bool finished() const override { return at_ == body_.size(); }

 private:
  std::string body_;
  size_t piece_, at_ = 0, in_piece_ = 0;
};

std::string file_bytes(size_t n, const std::string& boundary) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 37 + i / 1021);
  // Something that starts like the delimiter but is not one, just before the end.
  std::string near = "\r\n--" + boundary.substr(0, boundary.size() - 1) + "X";
  if (n > near.size() + 3) s.replace(n - near.size() - 3, near.size(), near);
  return s;
}

TEST(FormIntake, FileStoredWholeWhereverTheBoundaryFalls) {
  const std::string boundary = "----------------------------b0undary4c71f9e2d";
  const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const size_t piece = 256 * 1024, write = 256 * 1024, delim = boundary.size() + 4;
  struct Case {
    const char* name;
    size_t file;   // bytes in the file part
    size_t piece;  // the body's piece size
  };
  const std::vector<Case> cases = {
      {"empty file", 0, piece},
      {"shorter than the delimiter", 5, piece},
      {"file ends a piece", piece - head.size(), piece},
      {"delimiter straddles a piece by one byte", piece - head.size() - delim + 1, piece},
      {"delimiter straddles a piece by all but one byte", piece - head.size() - 1, piece},
      {"file fills the form buffer exactly", write, piece},
      {"file one past the form buffer", write + 1, piece},
      {"file one short of the form buffer", write - 1, piece},
      {"several pieces and a part", 3 * piece + 12345, piece},
      {"odd pieces", 700001, 4093},
      {"tiny pieces", 70001, 7},
  };
  testutil::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = file_bytes(c.file, boundary);
    http::Ctx ctx;
    ctx.req.headers.add("Content-Type", "multipart/form-data; boundary=" + boundary);
    ctx.req.body_stream = std::make_shared<PiecedBody>(head + file + tail, c.piece);
    api::TempFile tmp;
    api::FormSpec spec;
    spec.body_cap = uint64_t(1) << 30;
    auto got = api::ReceiveForm(ctx, tmp, dir.path().string(), spec);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(got->file);
    EXPECT_EQ(got->file->size, int64_t(c.file));
    EXPECT_EQ(got->file->head, file.substr(0, 512));
    std::ifstream in(tmp.path(), std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(stored.size(), file.size());
    EXPECT_TRUE(stored == file);
  }
}

}  // namespace
