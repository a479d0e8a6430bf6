/*
 * Pulls a multipart body through one buffer, whose unread bytes lie between start_ and end_. fill
 * refills it, ready decides how many of the front bytes are certainly data, and read, read_view
 * and read_all hand them out. next_part drives the states: it skips the preamble, checks what
 * follows a delimiter, parses a header and leaves the reader in Data until ready meets the next
 * delimiter. The closing delimiter leads to Done, where the reader stays.
 */
#include "http/multipart.h"

#include <algorithm>
#include <cstring>

#include "common/encoding.h"

namespace qirova::http {
namespace {

constexpr size_t kMaxPadding = 64;  // blanks allowed after a delimiter

size_t find(std::string_view hay, std::string_view needle) {
  if (needle.empty() || hay.size() < needle.size()) return std::string_view::npos;
  const void* p = ::memmem(hay.data(), hay.size(), needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

// The last element of a slash-separated path, as a client's file name is kept.
std::string base_name(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Parameters of a header value such as `form-data; name="file"; filename="a.png"`.
// Returns the value before the first ";" (lower-cased) and fills params (keys lower-cased).
std::string parse_params(std::string_view v, std::vector<std::pair<std::string, std::string>>& params) {
  size_t i = v.find(';');
  std::string kind = str::lower(str::trim(v.substr(0, i)));
  while (i != std::string_view::npos && i < v.size()) {
    ++i;  // past ';'
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = str::lower(str::trim(v.substr(i, eq - i)));
    i = eq + 1;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::string val;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        // A backslash makes the next character literal, so "a\"b.txt" gives a"b.txt; one at the
        // very end is kept as it is.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        val.push_back(v[i++]);
      }
      if (i < v.size()) ++i;  // closing quote
      i = v.find(';', i);
    } else {
      size_t semi = v.find(';', i);
      val = std::string(str::trim(v.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i)));
      i = semi;
    }
    params.emplace_back(std::move(key), std::move(val));
  }
  return kind;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  std::vector<std::pair<std::string, std::string>> params;
  if (parse_params(content_type, params) != "multipart/form-data") return std::nullopt;
  for (auto& [k, v] : params)
    if (k == "boundary") {
      if (v.empty() || v.size() > 70) return std::nullopt;
      return v;
    }
  return std::nullopt;
}

MultipartReader::MultipartReader(ReadFn src, std::string boundary, MultipartLimits limits)
    : src_(std::move(src)), delim_("\r\n--" + boundary), limits_(limits) {
  buf_.resize(std::max<size_t>(limits_.buffer, 4096) + delim_.size() + kMaxPadding + 4);
  // The first delimiter may open the body: a CRLF in front makes it look like any other.
  buf_[0] = '\r';
  buf_[1] = '\n';
  // The two seeded bytes count as unread input, so with boundary "b" a body starting "--b" matches
  // the delimiter "\r\n--b" at 0.
  end_ = 2;
}

// Moves the unread bytes to the front and reads until want bytes are there, so earlier views into
// the buffer go stale. At the end of input it gives false but keeps the bytes it has, and the
// source is not called again.
Result<bool> MultipartReader::fill(size_t want) {
  if (avail() >= want) return true;
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, avail());
    end_ -= start_;
    start_ = 0;
  }
  if (buf_.size() < want) buf_.resize(want);
  while (avail() < want && !eof_) {
    // Here end_ is below want, which is at most the buffer's size, so the source is never asked
    // for 0 bytes; its answer of 0 would look like the end.
    auto n = src_(buf_.data() + end_, buf_.size() - end_);
    if (!n) return fail(n.error());
    if (*n == 0) eof_ = true;
    end_ += *n;
  }
  return avail() >= want;
}

Status MultipartReader::after_delimiter() {
  auto ok = fill(2);
  if (!ok) return fail(ok.error());
  if (!*ok) return fail("multipart: unexpected end of body");
  if (view().starts_with("--")) {
    state_ = State::Done;
    return {};
  }
  // A false result is no error here, as a short last part may leave fewer than 66 bytes; the line
  // is judged on what has come.
  ok = fill(2 + kMaxPadding);
  if (!ok) return fail(ok.error());
  std::string_view v = view();
  size_t i = 0;
  while (i < v.size() && i < kMaxPadding && (v[i] == ' ' || v[i] == '\t')) ++i;
  if (v.substr(i, 2) != "\r\n") return fail("multipart: malformed delimiter line");
  start_ += i + 2;
  state_ = State::Header;
  return {};
}

Result<PartHeader> MultipartReader::parse_header(std::string_view block) {
  PartHeader h;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("multipart: malformed part header");
    std::string_view name = str::trim(line.substr(0, colon)), value = str::trim(line.substr(colon + 1));
    if (str::iequals(name, "Content-Disposition")) {
      std::vector<std::pair<std::string, std::string>> params;
      if (parse_params(value, params) != "form-data") continue;
      // A later name replaces an earlier one. An empty filename is passed over, so a part with no
      // other looks like a plain field.
      for (auto& [k, v] : params) {
        if (k == "name") h.name = v;
        else if (k == "filename" && !v.empty()) h.filename = base_name(v);
      }
    } else if (str::iequals(name, "Content-Type")) {
      h.content_type = std::string(value);
    }
  }
  return h;
}

Result<std::optional<PartHeader>> MultipartReader::next_part() {
  if (state_ == State::Data) {
    char sink[8192];
    for (;;) {
      auto n = read(sink, sizeof sink);
      if (!n) return fail(n.error());
      if (*n == 0) break;
    }
  }
  if (state_ == State::Preamble) {
    for (;;) {
      size_t pos = find(view(), delim_);
      if (pos != std::string_view::npos) {
        start_ += pos + delim_.size();
        break;
      }
      // No delimiter so far, but the last bytes may start one: with a 5-byte delimiter the last 4
      // are kept and the rest dropped.
      if (avail() >= delim_.size()) start_ = end_ - (delim_.size() - 1);
      auto ok = fill(avail() + 1);
      if (!ok) return fail(ok.error());
      if (!*ok) return fail("multipart: no boundary in body");
    }
    state_ = State::AfterPart;
  }
  if (state_ == State::AfterPart) {
    if (auto st = after_delimiter(); !st) return fail(st.error());
  }
  if (state_ == State::Done) return std::optional<PartHeader>();
  // The count comes after the check for Done, so a form with exactly max_parts parts still reaches
  // its end.
  if (++parts_ > limits_.max_parts) return fail("multipart: too many parts");
  // The header block ends at an empty line (at once when the part has no header).
  size_t block_end = 0;
  for (;;) {
    std::string_view v = view();
    if (v.starts_with("\r\n")) {
      block_end = 0;
      break;
    }
    if (size_t pos = find(v, "\r\n\r\n"); pos != std::string_view::npos) {
      // The last header line's CRLF stays in the block, and the step past the block also skips the
      // empty line's. For "X: 1\r\n\r\nabc" pos is 4, block_end 6, and start_ moves by 8 to "abc".
      block_end = pos + 2;
      break;
    }
    if (avail() > limits_.max_header_bytes) return fail("multipart: part header too large");
    auto ok = fill(avail() + 1);
    if (!ok) return fail(ok.error());
    if (!*ok) return fail("multipart: unexpected end of body");
  }
  auto h = parse_header(view().substr(0, block_end));
  if (!h) return fail(h.error());
  start_ += block_end + 2;
  state_ = State::Data;
  return std::optional<PartHeader>(std::move(*h));
}

// Data in front of a delimiter is given first, and the call after that finds the delimiter at 0
// and ends the part. So 0 without an error comes only with ended set.
Result<size_t> MultipartReader::ready(bool& ended) {
  ended = false;
  for (;;) {
    std::string_view v = view();
    size_t pos = find(v, delim_);
    if (pos == 0) {
      start_ += delim_.size();
      state_ = State::AfterPart;
      ended = true;
      return size_t{0};
    }
    // Without a match the last bytes are held back, one fewer than the delimiter has: of 10 bytes
    // with a 5-byte delimiter, 6 are given.
    size_t n;
    if (pos != std::string_view::npos) n = pos;
    else n = v.size() >= delim_.size() ? v.size() - (delim_.size() - 1) : 0;
    if (n > 0) return n;
    auto ok = fill(delim_.size());
    if (!ok) return fail(ok.error());
    if (!*ok) return fail("multipart: unexpected end of body");
  }
}

Result<size_t> MultipartReader::read(char* out, size_t n) {
  if (state_ != State::Data || n == 0) return size_t{0};
  bool ended = false;
  auto r = ready(ended);
  if (!r || ended) return r;
  size_t k = std::min(n, *r);
  std::memcpy(out, buf_.data() + start_, k);
  start_ += k;
  return k;
}

Result<std::string_view> MultipartReader::read_view() {
  if (state_ != State::Data) return std::string_view();
  // Topped up to a full buffer (or the input's end) while less than half of it is left.
  if (!eof_ && avail() < buf_.size() / 2) {
    // Filling comes before the view is made, as it moves the bytes; a false result only means that
    // the input has ended.
    auto ok = fill(buf_.size());
    if (!ok) return fail(ok.error());
  }
  bool ended = false;
  auto r = ready(ended);
  if (!r) return fail(r.error());
  if (ended) return std::string_view();
  std::string_view out(buf_.data() + start_, *r);
  start_ += *r;
  return out;
}

Result<std::string> MultipartReader::read_all(size_t cap) {
  std::string out;
  char tmp[8192];
  for (;;) {
    auto n = read(tmp, sizeof tmp);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    // The cap is tested before appending, so out never grows past it; exactly cap bytes pass.
    if (out.size() + *n > cap) return fail("multipart: field too large");
    out.append(tmp, *n);
  }
}

}  // namespace qirova::http
