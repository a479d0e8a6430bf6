/*
 * Runs the multipart reader over bodies held in memory and fed in pieces of a chosen size, so that
 * delimiters and headers can be split across reads. form builds a body from parts and read_parts
 * turns a body back into parts, which lets a test compare the two; broken and odd bodies are
 * spelled out by hand. The tests cover the boundary parameter, the framing, file names, failures
 * and the cap on a whole field.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace qirova;
using namespace qirova::http;

namespace {

// A source that hands out the body `step` bytes at a time.
ReadFn source(const std::string& body, size_t step, size_t* pos) {
  // The lambda refers to body and pos instead of copying them, so both must outlive the reader
  // that holds it.
  return [&body, step, pos](char* buf, size_t n) -> Result<size_t> {
    // Once the body is used up this is 0, which the reader takes as the end.
    size_t k = std::min({n, step, body.size() - *pos});
    std::memcpy(buf, body.data() + *pos, k);
    *pos += k;
    return k;
  };
}

struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
};

// Stops at the first error, in a header or in data, and gives that error instead of the parts read
// before it.
Result<std::vector<Part>> read_parts(const std::string& body, const std::string& boundary, size_t step,
                                     MultipartLimits lim = {}) {
  size_t pos = 0;
  MultipartReader r(source(body, step, &pos), boundary, lim);
  std::vector<Part> out;
  for (;;) {
    auto h = r.next_part();
    if (!h) return fail(h.error());
    if (!*h) return out;
    Part p{(*h)->name, (*h)->filename, {}};
    char buf[777];
    for (;;) {
      auto n = r.read(buf, sizeof buf);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      p.data.append(buf, *n);
    }
    out.push_back(std::move(p));
  }
}

// Names are written without escaping, so a quote in one would not come back. The CRLF after the
// data belongs to the next delimiter, and the reader does not count it as data.
std::string form(const std::string& b, const std::vector<Part>& parts) {
  std::string s;
  for (const auto& p : parts) {
    s += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) s += "; filename=\"" + *p.filename + "\"";
    s += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.data + "\r\n";
  }
  return s + "--" + b + "--\r\n";
}

}  // namespace

TEST(Multipart, BoundaryFromContentType) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=x; boundary=\"a b\""), "a b");
  EXPECT_EQ(multipart_boundary("multipart/mixed; boundary=abc"), std::nullopt);
  EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary="), std::nullopt);
  // 71 is one character past the longest boundary accepted.
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'x')), std::nullopt);
}

// Data that holds pieces of the delimiter, read at every feeding step, comes back whole.
TEST(Multipart, PartsSurviveAnyFeedingStep) {
  std::string b = "XyZ123";
  std::string tricky;
  // A fixed seed gives the same bytes on every run; 200,000 of them fill the reader's 64 KiB
  // buffer several times over.
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) tricky.push_back(static_cast<char>(rng()));
  // These pieces match the delimiter "\r\n--XyZ123" except for its last character, so they have to
  // come back as data.
  for (int i = 0; i < 50; ++i) tricky += "\r\n--XyZ12" + std::string(i, 'q') + "\r\n-";
  std::vector<Part> parts{{"note", std::nullopt, "hello"}, {"file", "a.bin", tricky}, {"empty", std::nullopt, ""}};
  std::string body = "preamble text\r\n" + form(b, parts) + "epilogue";
  for (size_t step : {1, 3, 69, 4096, 1 << 20}) {
    if (step == 1 && body.size() > 300000) {
      // Byte by byte only over a short form (the long one takes too long).
      auto small = read_parts(form(b, {{"a", "x.txt", "12\r\n--Xy"}}), b, 1);
      ASSERT_TRUE(small) << small.error().message;
      EXPECT_EQ((*small)[0].data, "12\r\n--Xy");
      continue;
    }
    auto got = read_parts(body, b, step);
    ASSERT_TRUE(got) << step << ": " << got.error().message;
    ASSERT_EQ(got->size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ((*got)[i].name, parts[i].name);
      EXPECT_EQ((*got)[i].filename, parts[i].filename);
      EXPECT_EQ((*got)[i].data, parts[i].data) << step << " part " << i;
    }
  }
}

TEST(Multipart, FileNameKeepsItsLastElement) {
  struct Case {
    std::string header;
    std::optional<std::string> want;
  } cases[] = {
      {"form-data; name=\"file\"; filename=\"../../x.txt\"", "x.txt"},
      {"form-data; name=\"file\"; filename=\"My Photo (1).JPG\"", "My Photo (1).JPG"},
      {"form-data; name=\"file\"; filename=\"a\\\"b.txt\"", "a\"b.txt"},
      {"form-data; name=file; filename=plain.txt", "plain.txt"},
      {"form-data; name=\"file\"; filename=\"\"", std::nullopt},
      {"form-data; name=\"file\"", std::nullopt},
      {"form-data; name=\"file\"; filename=\"dir/\"", "dir"},
  };
  for (const auto& c : cases) {
    // No CRLF follows the closing delimiter here: the two dashes are enough for the reader to
    // finish.
    std::string body = "--b\r\nContent-Disposition: " + c.header + "\r\n\r\nDATA\r\n--b--";
    auto got = read_parts(body, "b", 5);
    ASSERT_TRUE(got) << c.header << ": " << got.error().message;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].name, "file");
    EXPECT_EQ((*got)[0].filename, c.want) << c.header;
    EXPECT_EQ((*got)[0].data, "DATA");
  }
}

TEST(Multipart, BrokenFormsFail) {
  struct Case {
    const char* what;
    std::string body;
    MultipartLimits lim;
  } cases[] = {
      {"no boundary at all", "just some text", {}},
      {"cut inside data", "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc", {}},
      {"cut inside header", "--b\r\nContent-Disposition: form-da", {}},
      {"no closing delimiter", "--b\r\n\r\nabc\r\n--b", {}},
      {"garbage after delimiter", "--b\r\n\r\nabc\r\n--bX\r\n\r\n", {}},
      {"header without colon", "--b\r\nbroken\r\n\r\nabc\r\n--b--", {}},
      {"too many parts", "--b\r\n\r\n1\r\n--b\r\n\r\n2\r\n--b\r\n\r\n3\r\n--b--", {.max_parts = 2}},
      {"header too large", "--b\r\nX: " + std::string(5000, 'a') + "\r\n\r\n1\r\n--b--", {.max_header_bytes = 1024}},
  };
  for (const auto& c : cases) {
    // Fed 7 bytes at a time, the header of some 5,000 bytes passes its limit of 1,024 long before
    // its end arrives.
    auto got = read_parts(c.body, "b", 7, c.lim);
    EXPECT_FALSE(got) << c.what;
  }
  // The source's own error comes through unchanged.
  MultipartReader r([](char*, size_t) -> Result<size_t> { return fail("BODY_TOO_LARGE", "cap"); }, "b");
  // The search for the first delimiter has to ask the source for more bytes, so its error surfaces
  // here.
  auto h = r.next_part();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().code, "BODY_TOO_LARGE");
}

TEST(Multipart, ReadAllCapsAField) {
  std::string body = form("b", {{"a", std::nullopt, std::string(100, 'x')}, {"b", std::nullopt, "yz"}});
  size_t pos = 0;
  MultipartReader r(source(body, 11, &pos), "b");
  ASSERT_TRUE(r.next_part());
  EXPECT_FALSE(r.read_all(50));
  // The first reader has moved pos on, so the second needs a position of its own to start from the
  // body's front.
  size_t pos2 = 0;
  MultipartReader r2(source(body, 11, &pos2), "b");
  ASSERT_TRUE(r2.next_part());
  // A cap equal to the field's length is enough; only a longer field fails.
  EXPECT_EQ(*r2.read_all(100), std::string(100, 'x'));
  // read_all has taken the first part to its end, so there is nothing left of it to skip.
  auto second = r2.next_part();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->name, "b");
  EXPECT_EQ(*r2.read_all(100), "yz");
}
