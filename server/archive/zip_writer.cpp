// A small ZIP writer over zlib: local header, raw Deflate stream, then the header's
// CRC and sizes written back in place (the output is a seekable file), central
// directory and end records at the close. Zip64 records where sizes, offsets or the
// entry count need them. Each entry carries its file's modification time twice: in
// the DOS fields (local time, two-second steps, from 1980 on) and as the exact UTC
// second in an extended-timestamp field ("UT").
#include "archive/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/encoding.h"

namespace qirova::archive {

namespace {

constexpr size_t kChunk = 256 * 1024;
// In a 32-bit field this value means "see the Zip64 extra", so a real size or offset equal to it
// must move there too; hence the >= tests below.
constexpr uint64_t k32 = 0xFFFFFFFFull;
// Past this declared size an entry gets Zip64 sizes from the start (a file may still grow a little).
constexpr uint64_t kZip64From = 0xFF000000ull;

// Little-endian, lowest byte first: 45 becomes 2D 00. Bits above the width are dropped.
void put16(std::string& s, uint64_t v) {
  s += char(v & 0xff);
  s += char((v >> 8) & 0xff);
}
void put32(std::string& s, uint64_t v) {
  for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xff);
}
void put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s += char((v >> (8 * i)) & 0xff);
}

// What must be remembered about an entry until the central directory is written. `offset` is where
// its local header starts; the CRC and sizes stay 0 until deflate_into has run.
struct Written {
  std::string name;
  int64_t mtime = 0;
  uint32_t crc = 0;
  uint64_t csize = 0, usize = 0, offset = 0;
  bool zip64_local = false;
};

class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  // Counts appended bytes only, so it is the offset of the next append as long as the file started
  // out empty.
  uint64_t pos() const { return pos_; }
  Status write(const void* p, size_t n) {
    auto* c = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t w = ::write(fd_, c, n);
      if (w < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno, so it is reported as a full disk rather than retried
      // forever.
      if (w <= 0) return fail(std::strerror(w < 0 ? errno : ENOSPC));
      c += w;
      n -= size_t(w);
      pos_ += uint64_t(w);
    }
    return {};
  }
  Status write(const std::string& s) { return write(s.data(), s.size()); }
  // Overwrites bytes already written. Neither `pos_` nor the descriptor's own position moves, so
  // appending carries on at the end.
  Status pwrite(const std::string& s, uint64_t at) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t w = ::pwrite(fd_, s.data() + done, s.size() - done, off_t(at + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail(std::strerror(w < 0 ? errno : ENOSPC));
      done += size_t(w);
    }
    return {};
  }

 private:
  int fd_;
  uint64_t pos_ = 0;
};

// Bit 11 tells readers the name is UTF-8; for other bytes it stays clear.
uint16_t flags_for(const std::string& name) { return str::valid_utf8(name) ? 0x0800 : 0; }

// The DOS time and date fields of a time (local time; before 1980 reads as 1980-01-01).
std::pair<uint16_t, uint16_t> dos_time_date(int64_t t) {
  std::time_t tt = std::time_t(t);
  std::tm tm{};
  // The fields count years from 1980 and have no month or day 0, so the floor is month 1, day 1,
  // at 00:00:00.
  if (!localtime_r(&tt, &tm) || tm.tm_year < 80) return {0, (1 << 5) | 1};
  // Seven bits hold the year, up to 1980 + 127 = 2107; later times are pinned to the last moment
  // that fits, 2107-12-31 23:59:58.
  if (tm.tm_year > 207) return {uint16_t((23 << 11) | (59 << 5) | 29), uint16_t((127 << 9) | (12 << 5) | 31)};
  uint16_t time = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  uint16_t date = uint16_t(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

// Extended timestamp (0x5455) with the modification time only; the same 9 bytes in
// the local and the central header.
std::string ut_extra(int64_t t) {
  std::string e;
  put16(e, 0x5455);
  put16(e, 5);
  e += char(1);
  // Limited to what 32 bits hold: a time before 1970 becomes 0 instead of wrapping round to a far
  // future one.
  put32(e, uint64_t(uint32_t(std::clamp<int64_t>(t, 0, 0xFFFFFFFFll))));
  return e;
}

// Called twice per entry, first with zero CRC and sizes, then with the real ones. Both results
// must have the same length, or the second would overwrite the start of the data; so
// `zip64_local`, the name and the time must not change in between.
std::string local_header(const Written& w) {
  std::string h;
  put32(h, 0x04034b50);
  // The version needed to extract: 4.5 for Zip64, 2.0 for Deflate.
  put16(h, w.zip64_local ? 45 : 20);
  put16(h, flags_for(w.name));
  put16(h, 8);  // Deflate
  auto [time, date] = dos_time_date(w.mtime);
  put16(h, time);
  put16(h, date);
  put32(h, w.crc);
  put32(h, w.zip64_local ? k32 : w.csize);
  put32(h, w.zip64_local ? k32 : w.usize);
  std::string extra;
  if (w.zip64_local) {
    put16(extra, 0x0001);
    put16(extra, 16);
    // In the Zip64 field the unpacked size comes first, the reverse of the order in the fixed
    // header.
    put64(extra, w.usize);
    put64(extra, w.csize);
  }
  extra += ut_extra(w.mtime);
  put16(h, w.name.size());
  put16(h, extra.size());
  h += w.name;
  h += extra;
  return h;
}

// Deflates `in` (a descriptor, or the text when fd < 0) into the output.
Status deflate_into(Out& out, int fd, std::string_view text, Written& w) {
  z_stream z{};
  // Negative window bits give a raw Deflate stream without zlib's header and checksum, which is
  // what a ZIP entry holds.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("deflate init failed");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, deflateEnd);
  std::unique_ptr<char[]> in(new char[kChunk]), buf(new char[kChunk]);
  uLong crc = crc32(0, nullptr, 0);
  size_t text_at = 0;
  // The end is known only from an empty read, so the finishing pass carries no input: the text
  // "hello" takes two passes, an empty source one. Even that one emits a few bytes, so `csize` is
  // not 0 for an empty file.
  for (bool last = false; !last;) {
    size_t n = 0;
    if (fd >= 0) {
      ssize_t r = ::read(fd, in.get(), kChunk);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(std::strerror(errno));
      n = size_t(r);
    } else {
      n = std::min(kChunk, text.size() - text_at);
      std::memcpy(in.get(), text.data() + text_at, n);
      text_at += n;
    }
    last = n == 0;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(in.get()), uInt(n));
    w.usize += n;
    z.next_in = reinterpret_cast<Bytef*>(in.get());
    z.avail_in = uInt(n);
    // A completely filled buffer may mean more output is waiting, so deflate is called again until
    // it leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.get());
      z.avail_out = uInt(kChunk);
      int rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      // Z_BUF_ERROR is no failure here: it comes when the last call filled the buffer exactly and
      // nothing was left to give.
      if (rc == Z_STREAM_ERROR) return fail("deflate failed");
      size_t produced = kChunk - z.avail_out;
      if (auto st = out.write(buf.get(), produced); !st) return st;
      w.csize += produced;
    } while (z.avail_out == 0);
  }
  w.crc = uint32_t(crc);
  return {};
}

// Writes one entry; `skipped` is set (and nothing written) for a source that may be
// left out and cannot be opened as a regular file any more.
Status write_entry(Out& out, const WriteEntry& e, Written& w, bool& skipped) {
  skipped = false;
  w.name = e.name;
  w.offset = out.pos();
  // For a file this is only a placeholder, replaced by its own modification time after fstat.
  w.mtime = e.mtime ? e.mtime : int64_t(std::time(nullptr));
  int fd = -1;
  uint64_t hint = e.text.size();
  if (!e.source.empty()) {
    // O_NONBLOCK keeps the open from hanging on a pipe with no writer; O_NOFOLLOW makes it fail
    // when the last path element is a link.
    fd = ::open(e.source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && e.skip_if_gone) return skipped = true, Status{};
    if (fd < 0) return fail(e.name + ": " + std::strerror(errno));
    struct stat st{};
    // Checked on the open descriptor, so the file examined is the one that will be read, even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      int err = errno;
      ::close(fd);
      if (e.skip_if_gone) return skipped = true, Status{};
      return fail(e.name + ": " + (S_ISREG(st.st_mode) ? std::strerror(err) : "not a regular file"));
    }
    hint = uint64_t(st.st_size);
    w.mtime = int64_t(st.st_mtim.tv_sec);
  }
  // For a text entry the pointer is null and the deleter doesn't run. For a file it closes the
  // descriptor on each return below.
  std::unique_ptr<int, void (*)(int*)> closer(fd >= 0 ? &fd : nullptr, [](int* p) { ::close(*p); });
  // Settled before the data is known, since it fixes the header's length. The threshold leaves a
  // file just under 16 MiB of growth between fstat and the last read.
  w.zip64_local = hint >= kZip64From;
  if (auto st = out.write(local_header(w)); !st) return st;
  if (auto st = deflate_into(out, fd, e.text, w); !st) return fail(e.name + ": " + st.error().message);
  // The header on disk has no room for 64-bit sizes, and adding some would shift data already
  // written.
  if (!w.zip64_local && (w.usize >= k32 || w.csize >= k32)) return fail(e.name + ": grew past 4 GiB while read");
  // The CRC and sizes are known now, so the header is written again over the first one.
  return out.pwrite(local_header(w), w.offset);
}

// A value goes to the Zip64 field only if its fixed field is masked with `k32`, always in the
// order unpacked size, packed size, offset, since readers tell them apart by the masks. A 10-byte
// entry at offset 5 GiB gets just the 8-byte offset there.
std::string central_entry(const Written& w) {
  bool big_u = w.usize >= k32 || w.zip64_local, big_c = w.csize >= k32 || w.zip64_local, big_o = w.offset >= k32;
  std::string extra;
  const bool zip64 = big_u || big_c || big_o;
  if (zip64) {
    std::string f;
    if (big_u) put64(f, w.usize);
    if (big_c) put64(f, w.csize);
    if (big_o) put64(f, w.offset);
    put16(extra, 0x0001);
    put16(extra, f.size());
    extra += f;
  }
  extra += ut_extra(w.mtime);
  std::string h;
  put32(h, 0x02014b50);
  put16(h, (3 << 8) | 45);  // made by: Unix
  put16(h, zip64 ? 45 : 20);
  put16(h, flags_for(w.name));
  put16(h, 8);
  auto [time, date] = dos_time_date(w.mtime);
  put16(h, time);
  put16(h, date);
  put32(h, w.crc);
  put32(h, big_c ? k32 : w.csize);
  put32(h, big_u ? k32 : w.usize);
  put16(h, w.name.size());
  put16(h, extra.size());
  put16(h, 0);  // comment
  put16(h, 0);  // disk
  put16(h, 0);  // internal attributes
  // The upper 16 bits hold the Unix mode, here a regular file with rw-r--r--, whatever the
  // source's own mode was.
  put32(h, uint64_t(0100644) << 16);
  put32(h, big_o ? k32 : w.offset);
  return h + w.name + extra;
}

// Past a limit, three records follow each other: the Zip64 end record, its 20-byte locator and the
// classic record with masked fields. The switch is at 65,535 entries, not 65,536, because 0xFFFF
// is itself the mask.
std::string end_records(uint64_t count, uint64_t cd_offset, uint64_t cd_size) {
  std::string h;
  bool z64 = count >= 0xFFFF || cd_offset >= k32 || cd_size >= k32;
  if (z64) {
    // The Zip64 record starts right after the central directory; the locator below points here.
    uint64_t rec = cd_offset + cd_size;
    put32(h, 0x06064b50);
    // The bytes after this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put64(h, 44);
    put16(h, (3 << 8) | 45);
    put16(h, 45);
    put32(h, 0);
    put32(h, 0);
    put64(h, count);
    put64(h, count);
    put64(h, cd_size);
    put64(h, cd_offset);
    put32(h, 0x07064b50);
    put32(h, 0);
    put64(h, rec);
    put32(h, 1);
  }
  put32(h, 0x06054b50);
  put16(h, 0);
  put16(h, 0);
  put16(h, z64 ? 0xFFFF : count);
  put16(h, z64 ? 0xFFFF : count);
  put32(h, z64 ? k32 : cd_size);
  put32(h, z64 ? k32 : cd_offset);
  put16(h, 0);
  return h;
}

}  // namespace

Status WriteZip(const std::string& path, const std::vector<WriteEntry>& entries) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail("archive", std::strerror(errno));
  // For failures while `fd` is still open: closes it and removes the partial archive.
  auto give_up = [&](const Error& e) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail("archive", e.message);
  };
  Out out(fd);
  std::vector<Written> done;
  done.reserve(entries.size());
  for (const auto& e : entries) {
    Written w;
    bool skipped = false;
    if (auto st = write_entry(out, e, w, skipped); !st) return give_up(st.error());
    // Skipped entries never reach `done`, so the directory and the total count only what was
    // written.
    if (!skipped) done.push_back(std::move(w));
  }
  // Taken once the last entry is complete: the directory begins where the data ends.
  uint64_t cd_offset = out.pos();
  std::string cd;
  for (const auto& w : done) {
    cd += central_entry(w);
    // Flushed in pieces so the directory's text doesn't grow with the number of entries.
    if (cd.size() >= kChunk) {
      if (auto st = out.write(cd); !st) return give_up(st.error());
      cd.clear();
    }
  }
  if (auto st = out.write(cd); !st) return give_up(st.error());
  uint64_t cd_size = out.pos() - cd_offset;
  if (auto st = out.write(end_records(done.size(), cd_offset, cd_size)); !st) return give_up(st.error());
  // Close can report a delayed write error. `give_up` doesn't fit here, as it would close the
  // descriptor a second time; errno is saved before unlink can change it.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return fail("archive", std::strerror(e));
  }
  return {};
}

}  // namespace qirova::archive
