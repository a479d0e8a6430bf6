#pragma once
// Answers GET and HEAD of one file on disk: its type, length and modification time,
// conditional requests (If-Modified-Since, If-Unmodified-Since, If-Range, to the
// second) and byte ranges (one range: 206; several: multipart/byteranges; more than
// 16, or adding up past the file: the whole file; none satisfiable: 416). The file
// is streamed by the network layer, never read whole.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace qirova::http {

// The canonical absolute path (links resolved); nullopt when it does not exist.
std::optional<std::string> real_path(const std::string& p);
// True when the (decoded) path has a ".." segment between slashes or backslashes.
bool has_dot_dot_segment(std::string_view path);

// "Sun, 06 Nov 1994 08:49:37 GMT" for a Unix time.
std::string http_date(int64_t unix_seconds);
// The three date forms HTTP allows; nullopt when none fits.
std::optional<int64_t> parse_http_date(std::string_view s);

struct ByteRange {
  uint64_t start = 0, length = 0;
};
enum class RangeVerdict { Whole, Ranges, Unsatisfiable };
// Reads a Range header value against a file size. Malformed syntax is unsatisfiable;
// ranges that start past the end are dropped; when none is left the answer is 416.
// `out` holds ranges only when the verdict is Ranges.
RangeVerdict parse_ranges(std::string_view header, uint64_t size, std::vector<ByteRange>& out);

// Opens `rel` (a relative path) for reading inside the folder `dir` is open on: no step may
// leave it, by "..", an absolute name or a symbolic link pointing outside (openat2 with
// RESOLVE_BENEATH; where the kernel lacks it, component by component without following any
// link). A descriptor, or -1 with errno set (EXDEV, ELOOP: it would have left the folder).
// with_openat2 false takes the second way (tests).
int open_beneath(int dir, std::string_view rel, bool with_openat2 = true);

// A file a handler opened for its answer. It travels with the request's context
// (Ctx::values[kOpenFileKey]), and the network layer sends from this descriptor rather than
// opening Response::file_path again, while file_path still names `path`. `size` is its
// length when it was opened (fstat), the most an answer sends of it.
struct OpenFile {
  OpenFile(std::string p, int f) : path(std::move(p)), fd(f) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  const std::string path;
  const int fd;
  uint64_t size = 0;
};
inline constexpr char kOpenFileKey[] = "http.open_file";
// The descriptor the handler left open for the file the answer names; null when none.
std::shared_ptr<const OpenFile> open_file_of(const Ctx& ctx);

// Serves `path` (a regular file). Content-Type stays as the caller set it; else it
// comes from the extension of `path`, else from sniffing the first 512 bytes.
// Missing or unreadable files answer 404.
void serve_disk_file(Ctx& ctx, const std::string& path);
// The same for a file opened already (fd, owned from here on) that `path` names; false,
// with nothing answered, when fd is -1 or no regular file.
bool serve_open_file(Ctx& ctx, int fd, const std::string& path);

// The file a file answer sends from, the one way every protocol gets it: the descriptor the
// handler left open (open_file_of), else Response::file_path opened now, for a handler that
// named a file without opening it; a regular file, its size read once. When it cannot be
// had, null, and the response is turned into the failure's answer (file_answer_failed).
std::shared_ptr<const OpenFile> answer_file(Ctx& ctx);

// The file a response names could not be opened when the answer was written: 404 when
// it is gone (ENOENT/ENOTDIR: a folder swapped since the handler looked), else 500. The
// response keeps its own headers, minus those that described the file; no body.
void file_answer_failed(Response& res, int err);

}  // namespace qirova::http
