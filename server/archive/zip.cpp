/*
 * Reads ZIP archives in two ways: a direct parse of the file's tail that yields just the declared
 * entry total, and a libzip handle that lists the entries and streams their contents.
 * ReadEntryTotal needs no libzip, so a caller can judge the total before ZipFile::Open builds an
 * Entry for each one. ReadAll and CopyTo share stream, which holds the unpacked bytes to a budget
 * and reports through CopyResult.
 */
#include "archive/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "archive/zip_api.h"

namespace qirova::archive {

namespace {

constexpr size_t kEndLen = 22;
constexpr size_t kLocatorLen = 20;
constexpr size_t kZip64EndLen = 56;
// The comment length is a 16-bit field, so the end record starts at most 22 + 65535 = 65557 bytes
// before the end.
constexpr size_t kMaxTail = kEndLen + 65535;
constexpr size_t kChunk = 64 * 1024;

// Little-endian read of n bytes, at most 8; the caller has checked that off + n fits in s. Bytes
// 34 12 (hex) give 0x1234.
uint64_t le(std::string_view s, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(static_cast<unsigned char>(s[off + i])) << (8 * i);
  return v;
}

bool sig_at(std::string_view s, size_t off, uint32_t sig) { return off + 4 <= s.size() && le(s, off, 4) == sig; }

// Stops early at the end of the file, so the result can be shorter than n; the parsers check the
// length themselves.
Result<std::string> pread_exact(int fd, uint64_t off, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, off_t(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail("archive", std::strerror(errno));
    if (r == 0) break;
    got += size_t(r);
  }
  out.resize(got);
  return out;
}

// What an entry's external attributes say about its kind, read once per entry.
struct EntryMode {
  bool is_dir = false;
  bool is_link = false;
};

EntryMode entry_mode(const zipapi::Api& api, ::zip* z, zip_uint64_t idx) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (api.file_get_external_attributes(z, idx, 0, &opsys, &attr) != 0) return {};
  if (opsys == ZIP_OPSYS_UNIX) {
    // Unix keeps the file mode in the upper 16 bits: 0xA1FF0000 gives 0xA1FF, whose type bits
    // 0xA000 mean a link.
    const auto type = (attr >> 16) & S_IFMT;
    return {type == S_IFDIR, type == S_IFLNK};
  }
  if (opsys == ZIP_OPSYS_DOS) return {(attr & 0x10) != 0, false};
  return {};
}

}  // namespace

std::optional<EndRecord> ParseEndRecord(std::string_view tail) {
  if (tail.size() < kEndLen) return std::nullopt;
  // Searches backwards, as the record is near the end. The test comes before the decrement, so
  // position 0 is tried too: 30 bytes give positions 8 down to 0.
  for (size_t pos = tail.size() - kEndLen + 1; pos-- > 0;) {
    if (!sig_at(tail, pos, 0x06054b50)) continue;
    uint64_t comment = le(tail, pos + 20, 2);
    // The signature can also occur inside a comment; a candidate whose own comment would run past
    // the end is passed over.
    if (pos + kEndLen + comment > tail.size()) continue;
    EndRecord r;
    // The two count fields can disagree; the larger one is reported, so a low value in one cannot
    // hide the other.
    r.entries = std::max(le(tail, pos + 8, 2), le(tail, pos + 10, 2));
    if (pos >= kLocatorLen && sig_at(tail, pos - kLocatorLen, 0x07064b50))
      r.zip64_offset = le(tail, pos - kLocatorLen + 8, 8);
    return r;
  }
  return std::nullopt;
}

std::optional<uint64_t> ParseZip64EndRecord(std::string_view record) {
  if (record.size() < kZip64EndLen || !sig_at(record, 0, 0x06064b50)) return std::nullopt;
  return std::max(le(record, 24, 8), le(record, 32, 8));
}

Result<uint64_t> ReadEntryTotal(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("archive", std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail("archive", std::strerror(errno));
  uint64_t size = uint64_t(st.st_size);
  size_t n = size_t(std::min<uint64_t>(size, kMaxTail));
  auto tail = pread_exact(fd, size - n, n);
  if (!tail) return fail(tail.error());
  auto rec = ParseEndRecord(*tail);
  if (!rec) return fail("archive", "no end of central directory record");
  uint64_t total = rec->entries;
  // An offset at or past the end of the file is ignored, and so is a record that does not parse;
  // the 16-bit count then stands.
  if (rec->zip64_offset && *rec->zip64_offset < size) {
    auto z64 = pread_exact(fd, *rec->zip64_offset, kZip64EndLen);
    if (!z64) return fail(z64.error());
    if (auto t = ParseZip64EndRecord(*z64)) total = std::max(total, *t);
  }
  return total;
}

size_t EntryFolderLevels(std::string_view name, bool is_dir) {
  size_t elements = 0;
  bool in_element = false;
  for (char c : name) {
    if (c == '/') {
      in_element = false;
    } else if (!in_element) {
      in_element = true;
      ++elements;
    }
  }
  // "a/b/c.txt" has three elements and so two folders, while the folder "a/b/" counts both of its
  // own. Without elements, 0 is returned before the subtraction could wrap.
  return is_dir || elements == 0 ? elements : elements - 1;
}

bool EntryNameTooDeep(std::string_view name, bool is_dir) { return EntryFolderLevels(name, is_dir) > kMaxEntryFolders; }

bool EntryNameTooLong(std::string_view name) {
  if (name.size() > kMaxEntryNameBytes) return true;
  size_t run = 0;
  for (char c : name) {
    run = c == '/' ? 0 : run + 1;
    if (run > kMaxEntryElementBytes) return true;
  }
  return false;
}

Result<std::unique_ptr<ZipFile>> ZipFile::Open(const std::string& path) {
  auto loaded = zipapi::get();
  if (!loaded) return fail("archive", loaded.error().message);
  const zipapi::Api& api = **loaded;
  int err = 0;
  ::zip* z = api.open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  // With ZIP_CHECKCONS libzip reports a name that occurs twice as ZIP_ER_EXISTS. Just that error
  // is retried without the flag, so such entries are listed separately by index.
  if (!z && err == ZIP_ER_EXISTS) {
    err = 0;
    z = api.open(path.c_str(), ZIP_RDONLY, &err);
  }
  if (!z) {
    zip_error_t ze;
    api.error_init_with_code(&ze, err);
    std::string text = api.error_strerror(&ze);
    api.error_fini(&ze);
    return fail("archive", text);
  }
  // The handle belongs to f from here on, so the early return in the loop also discards it.
  std::unique_ptr<ZipFile> f(new ZipFile(api, z));
  zip_int64_t n = api.get_num_entries(z, 0);
  f->entries_.reserve(size_t(std::max<zip_int64_t>(n, 0)));
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t s;
    api.stat_init(&s);
    if (api.stat_index(z, zip_uint64_t(i), ZIP_FL_ENC_RAW, &s) != 0) return fail("archive", api.strerror(z));
    Entry e;
    e.index = zip_uint64_t(i);
    e.name = (s.valid & ZIP_STAT_NAME) && s.name ? s.name : "";
    // An unreported size is listed as 0, so these fields are no bound on what a read yields; the
    // budget in stream is.
    e.size = (s.valid & ZIP_STAT_SIZE) ? s.size : 0;
    e.comp_size = (s.valid & ZIP_STAT_COMP_SIZE) ? s.comp_size : 0;
    e.supported_method = !(s.valid & ZIP_STAT_COMP_METHOD) || s.comp_method == ZIP_CM_STORE ||
                         s.comp_method == ZIP_CM_DEFLATE;
    e.encrypted = (s.valid & ZIP_STAT_ENCRYPTION_METHOD) && s.encryption_method != ZIP_EM_NONE;
    const EntryMode mode = entry_mode(api, z, e.index);
    e.is_dir = (!e.name.empty() && e.name.back() == '/') || mode.is_dir;
    e.is_link = mode.is_link;
    f->entries_.push_back(std::move(e));
  }
  return f;
}

ZipFile::~ZipFile() {
  if (z_) api_.discard(z_);
}

// The sink returns false to stop, after setting the failure in r; r.written counts just the chunks
// it accepted. The budget must be below the uint64_t maximum, or budget + 1 wraps to 0.
template <class Sink>
CopyResult ZipFile::stream(const Entry& e, uint64_t budget, Sink&& sink) {
  CopyResult r;
  zip_file_t* zf = api_.fopen_index(z_, e.index, 0);
  if (!zf) {
    r.fail = CopyFail::Open;
    r.text = api_.strerror(z_);
    return r;
  }
  std::vector<char> buf(kChunk);
  for (;;) {
    // Never more than budget + 1 bytes: one byte past the budget proves the excess.
    uint64_t want = std::min<uint64_t>(kChunk, budget + 1 - r.written);
    zip_int64_t got = api_.fread(zf, buf.data(), want);
    if (got < 0) {
      r.fail = CopyFail::Corrupt;
      r.text = api_.file_strerror(zf);
      break;
    }
    if (got == 0) break;
    if (!sink(buf.data(), size_t(got), r)) break;
    r.written += uint64_t(got);
    // The sink already has this chunk: with a budget of 10 and a longer entry, 11 bytes are
    // delivered before OverBudget is set.
    if (r.written > budget) {
      r.fail = CopyFail::OverBudget;
      break;
    }
  }
  api_.fclose(zf);
  return r;
}

// On failure, out keeps whatever was read before it.
CopyResult ZipFile::ReadAll(const Entry& e, size_t cap, std::string& out) {
  out.clear();
  return stream(e, cap, [&out](const char* p, size_t n, CopyResult&) {
    out.append(p, n);
    return true;
  });
}

CopyResult ZipFile::CopyTo(const Entry& e, int fd, uint64_t budget) {
  return stream(e, budget, [fd](const char* p, size_t n, CopyResult& r) {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        r.fail = CopyFail::Write;
        // A write that returns 0 sets no errno, so it is reported as a full disk instead of
        // looping forever.
        r.sys_errno = w < 0 ? errno : ENOSPC;
        r.text = std::strerror(r.sys_errno);
        return false;
      }
      p += w;
      n -= size_t(w);
    }
    return true;
  });
}

}  // namespace qirova::archive
