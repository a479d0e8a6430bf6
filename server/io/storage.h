#pragma once
// App storage: one JSON object file per app channel (qiroIO/storage/<channel id>.json).
// The file is written in one canonical form (compact, members in byte order of their
// keys, `<` `>` `&` U+2028 U+2029 as \u escapes, invalid UTF-8 as \ufffd) and the quota
// measures exactly that form. A live room keeps the store as a `Store` of pre-encoded
// members, so the encoded length is known without re-encoding the whole store.
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qirova::io {

inline constexpr int64_t kDefaultStorageQuota = 5242880;
// Highest quota a channel setting can give: a live room holds its whole store in memory.
inline constexpr int64_t kMaxStorageQuota = 67108864;

// Appends the canonical encoding of a JSON value; false (nothing useful appended) for
// a value that has no JSON form (a non-finite number), with the encoder's text in `err`.
bool AppendStoreJSON(std::string& out, const boost::json::value& v, std::string* err = nullptr);
// Appends a quoted, escaped string.
void AppendStoreString(std::string& out, std::string_view s);
// A lower-case UUID or 1 to 20 decimal digits.
bool ValidStorageChannelID(std::string_view id);
// "%dB" below 1 KiB, else "%dKB" (rounded down).
std::string FormatStorageSize(uint64_t n);

// The in-memory store: members kept encoded, the encoded length of the whole object
// kept up to date with each change.
class Store {
 public:
  struct Member {
    std::string key_json;  // the key, quoted and escaped
    std::string value;     // the value in canonical encoding
  };
  // Length of the whole store as written: "{" members joined by "," "}".
  uint64_t Length() const { return 2 + members_len_ + (m_.empty() ? 0 : m_.size() - 1); }
  // Length the store would have with `key` holding a value of `value_len` encoded bytes.
  uint64_t LengthWith(const std::string& key, size_t value_len) const;
  const std::string* Get(const std::string& key) const;
  void Put(const std::string& key, std::string encoded_value);
  bool Erase(const std::string& key);
  void Clear();
  size_t Size() const { return m_.size(); }
  std::vector<std::string> Keys() const;
  // The whole object in its canonical encoding (exactly Length() bytes).
  std::string Encode() const;

 private:
  static uint64_t memberLen(const Member& m) { return m.key_json.size() + 1 + m.value.size(); }
  std::map<std::string, Member> m_;  // std::string orders by bytes, as the file does
  uint64_t members_len_ = 0;
};

struct SaveError {
  bool quota = false;  // refused for the quota: retrying cannot help
  std::string text;
};

class Storage {
 public:
  explicit Storage(std::string base, int64_t quota = kDefaultStorageQuota)
      : base_(std::move(base)), quota_(quota) {}
  // The channel's store: empty when the file is missing or is not a JSON object;
  // other read errors (and an id of the wrong form) are errors.
  Result<Store> LoadAll(const std::string& channel_id) const;
  // Writes the whole store through <id>.json.tmp, fsync, rename and a folder fsync.
  // Refused with "storage quota exceeded" when the encoding is longer than the quota
  // (`quota` when above 0, else the default).
  std::expected<void, SaveError> SaveAll(const std::string& channel_id, const Store& store, int64_t quota = 0);
  // The store of file bytes (what LoadAll does after reading).
  static Store Parse(std::string_view bytes);
  int64_t DefaultQuota() const { return quota_; }
  const std::string& BasePath() const { return base_; }

 private:
  Result<std::string> pathOf(const std::string& channel_id) const;
  std::string base_;
  int64_t quota_;
  mutable std::shared_mutex mu_;  // one lock for every storage file
};

}  // namespace qirova::io
