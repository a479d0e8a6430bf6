#pragma once
// Reading uploaded ZIP archives. The archive is outside bytes: the entry total of
// its end record is read (bounds-checked) before libzip builds its table, so a
// caller can refuse a huge directory first; entries are then listed with the facts
// the intake rules need and streamed out in 64 KiB chunks against a byte budget.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

struct zip;

namespace qirova::archive {

namespace zipapi {
struct Api;
}

// What the end-of-central-directory record says. `zip64_offset` is set when a
// zip64 locator precedes the record (the larger zip64 total is then read there).
struct EndRecord {
  uint64_t entries = 0;
  std::optional<uint64_t> zip64_offset;
};
// Parses the file's last bytes (`tail`, at most 65,557 of them). nullopt: no record.
std::optional<EndRecord> ParseEndRecord(std::string_view tail);
// The entry total of a zip64 end record (56+ bytes at the locator's offset).
std::optional<uint64_t> ParseZip64EndRecord(std::string_view record);
// The larger of the record's totals for the file at `path`; fails when no record.
Result<uint64_t> ReadEntryTotal(const std::string& path);

struct Entry {
  uint64_t index = 0;
  std::string name;       // the stored bytes of the name
  bool is_dir = false;    // a name ending in "/" or a folder mode
  bool is_link = false;   // a Unix symbolic-link mode
  uint64_t size = 0;      // declared unpacked size
  uint64_t comp_size = 0; // declared compressed size
  bool supported_method = true;  // stored or deflated
  bool encrypted = false;
};

// How copying an entry ended (besides success).
enum class CopyFail { None, Open, Corrupt, OverBudget, Write };
struct CopyResult {
  CopyFail fail = CopyFail::None;
  std::string text;  // the library's or the system's text
  int sys_errno = 0; // for Write
  uint64_t written = 0;
};

// Shape limits of an entry name (as unpacked, "/" separated): at most this many folder
// levels above a file (or in a folder entry), this many bytes in all and in one element.
inline constexpr size_t kMaxEntryFolders = 32;
inline constexpr size_t kMaxEntryNameBytes = 1024;
inline constexpr size_t kMaxEntryElementBytes = 255;
// The folder levels of a name: its non-empty elements, less the last one of a file.
size_t EntryFolderLevels(std::string_view name, bool is_dir);
// Whether a name passes the three limits above.
bool EntryNameTooDeep(std::string_view name, bool is_dir);
bool EntryNameTooLong(std::string_view name);

class ZipFile {
 public:
  // Opens with libzip's consistency checks on. An archive whose only fault for them
  // is a repeated entry name is opened without them, so the caller's own rule for
  // repeated names decides (libzip refuses those outright). libzip is loaded by the first
  // call; when it can't be, every call fails ("archive", "libzip could not be loaded: ...").
  static Result<std::unique_ptr<ZipFile>> Open(const std::string& path);
  ~ZipFile();
  ZipFile(const ZipFile&) = delete;
  ZipFile& operator=(const ZipFile&) = delete;

  const std::vector<Entry>& entries() const { return entries_; }
  // The entry's bytes, failing past `cap` (CopyFail::OverBudget) or on a read error.
  CopyResult ReadAll(const Entry& e, size_t cap, std::string& out);
  // Streams the entry into the open descriptor; stops once more than `budget` bytes came.
  CopyResult CopyTo(const Entry& e, int fd, uint64_t budget);

 private:
  ZipFile(const zipapi::Api& api, ::zip* z) : api_(api), z_(z) {}
  template <class Sink>
  CopyResult stream(const Entry& e, uint64_t budget, Sink&& sink);
  const zipapi::Api& api_;
  ::zip* z_;
  std::vector<Entry> entries_;
};

}  // namespace qirova::archive
