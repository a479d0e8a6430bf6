/*
 * Encodes JSON values into one canonical text, keeps an app's store as already encoded members,
 * and reads and writes that store as a file. Values pass through AppendStoreJSON before Put, and
 * the store adjusts a running length with each change, so SaveAll can check the quota before it
 * encodes anything. LoadAll reads the bytes under a shared lock and Parse encodes each member
 * anew; SaveAll holds the same lock exclusively while it writes a temporary file and renames it
 * over the old one. Both get their path from pathOf, which refuses ids of the wrong form.
 */
#include "io/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

#include "common/file_modes.h"

namespace qirova::io {
namespace json = boost::json;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i] (0 when invalid): no overlong forms,
// no surrogates, nothing past U+10FFFF.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t left = s.size() - i;
  // The bound is tested before the byte is read, so a sequence cut off by the end of the string
  // counts as invalid.
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only begin overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would be a
    // surrogate.
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

void appendU(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

bool appendDouble(std::string& out, double d, std::string* err) {
  if (!std::isfinite(d)) {
    if (err) *err = std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf");
    return false;
  }
  char buf[64];
  double a = std::fabs(d);
  // Zero is excluded because it is below 1e-6 yet must be written in plain digits.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars gives the shortest digits that read back as the same double. The
  // range chosen above keeps the fixed form well within the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, size_t(r.ptr - buf));
  size_t n = s.size();
  // "1e-07" is written "1e-7".
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    // For "1e-07" this keeps "1e-" and then adds the 7. Positive exponents start at 21 here, so
    // they have no leading zero to drop.
    out.append(s.substr(0, n - 2));
    out += s[n - 1];
  } else {
    out.append(s);
  }
  return true;
}

// Recurses through arrays and objects. When it returns false, the text written before the bad
// value stays in out, so the caller must discard it.
bool appendValue(std::string& out, const json::value& v, std::string* err) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; return true;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return true;
    case json::kind::int64: out += std::to_string(v.get_int64()); return true;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); return true;
    case json::kind::double_: return appendDouble(out, v.get_double(), err);
    case json::kind::string: AppendStoreString(out, v.get_string()); return true;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        if (!appendValue(out, e, err)) return false;
      }
      out += ']';
      return true;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      std::vector<const json::key_value_pair*> kv;
      kv.reserve(o.size());
      for (auto& p : o) kv.push_back(&p);
      // Sorts pointers, leaving the value itself untouched. Nested objects thus get the same byte
      // order of keys that the store's map gives the top level.
      std::sort(kv.begin(), kv.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += '{';
      for (size_t i = 0; i < kv.size(); ++i) {
        if (i) out += ',';
        AppendStoreString(out, kv[i]->key());
        out += ':';
        if (!appendValue(out, kv[i]->value(), err)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

}  // namespace

void AppendStoreString(std::string& out, std::string_view s) {
  out += '"';
  // The loop has no step of its own: each branch moves i on by the bytes it used.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&': appendU(out, c); break;
        default:
          if (c < 0x20) appendU(out, c);
          else out += char(c);
      }
      ++i;
      continue;
    }
    size_t n = utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      appendU(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

bool AppendStoreJSON(std::string& out, const json::value& v, std::string* err) { return appendValue(out, v, err); }

bool ValidStorageChannelID(std::string_view id) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  if (!id.empty() && id.size() <= 20 && std::all_of(id.begin(), id.end(), digit)) return true;
  if (id.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // At a dash position only '-' passes, elsewhere only a lower-case hex digit, which leaves a
    // single spelling per UUID.
    if (dash ? id[i] != '-' : !hex(id[i])) return false;
  }
  return true;
}

std::string FormatStorageSize(uint64_t n) {
  return n < 1024 ? std::to_string(n) + "B" : std::to_string(n / 1024) + "KB";
}

// Works out the length without changing the store, so a write can be judged before Put. Example:
// {"a":1} has 5 member bytes; adding "b" with a 2-byte value gives 5 + 3 + 1 + 2 = 11, plus 2
// braces and 1 comma, 14 in all.
uint64_t Store::LengthWith(const std::string& key, size_t value_len) const {
  uint64_t members = members_len_;
  size_t count = m_.size();
  if (auto it = m_.find(key); it != m_.end()) {
    // The key and its colon are already counted, so only the value's size changes.
    members = members - it->second.value.size() + value_len;
  } else {
    std::string k;
    AppendStoreString(k, key);
    members += k.size() + 1 + value_len;
    ++count;
  }
  return 2 + members + (count ? count - 1 : 0);
}

// The pointer leads into the map: a Put on the same key changes the string behind it, and Erase or
// Clear of that key leaves it dangling.
const std::string* Store::Get(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second.value;
}

// The value must already be canonical JSON, since Encode copies it out unchanged.
void Store::Put(const std::string& key, std::string encoded_value) {
  auto [it, fresh] = m_.try_emplace(key);
  if (fresh) {
    AppendStoreString(it->second.key_json, key);
  } else {
    // The old member's length must come off before its value is replaced below.
    members_len_ -= memberLen(it->second);
  }
  it->second.value = std::move(encoded_value);
  members_len_ += memberLen(it->second);
}

bool Store::Erase(const std::string& key) {
  auto it = m_.find(key);
  if (it == m_.end()) return false;
  // Must come before the erase, which ends the member's life.
  members_len_ -= memberLen(it->second);
  m_.erase(it);
  return true;
}

void Store::Clear() {
  m_.clear();
  members_len_ = 0;
}

std::vector<std::string> Store::Keys() const {
  std::vector<std::string> out;
  out.reserve(m_.size());
  for (auto& [k, m] : m_) out.push_back(k);
  return out;
}

std::string Store::Encode() const {
  std::string out;
  out.reserve(Length());
  out += '{';
  bool first = true;
  for (auto& [k, m] : m_) {
    if (!first) out += ',';
    first = false;
    out += m.key_json;
    out += ':';
    out += m.value;
  }
  out += '}';
  return out;
}

Result<std::string> Storage::pathOf(const std::string& channel_id) const {
  // The form leaves no room for separators, dots or an empty name.
  if (!ValidStorageChannelID(channel_id)) return fail("io", "invalid channel id");
  return base_ + "/" + channel_id + ".json";
}

Store Storage::Parse(std::string_view bytes) {
  Store st;
  json::error_code ec;
  json::value v = json::parse(bytes, ec);  // nesting capped by the parser's default depth
  // Damaged content yields an empty store, not an error.
  if (ec || !v.is_object()) return st;
  for (auto& kv : v.get_object()) {
    std::string enc;
    // A member that cannot be encoded is skipped, and its partial text goes with enc.
    if (!AppendStoreJSON(enc, kv.value())) continue;
    st.Put(std::string(kv.key()), std::move(enc));
  }
  return st;
}

Result<Store> Storage::LoadAll(const std::string& channel_id) const {
  auto path = pathOf(channel_id);
  if (!path) return fail(path.error());
  std::shared_lock lk(mu_);
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A channel with no file yet simply has an empty store.
    if (errno == ENOENT) return Store{};
    return fail("io", "open " + *path + ": " + std::strerror(errno));
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail("io", "read " + *path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    bytes.append(buf, size_t(n));
  }
  ::close(fd);
  return Parse(bytes);
}

std::expected<void, SaveError> Storage::SaveAll(const std::string& channel_id, const Store& store, int64_t quota) {
  auto path = pathOf(channel_id);
  if (!path) return std::unexpected(SaveError{false, path.error().message});
  int64_t q = quota > 0 ? quota : quota_;
  // Held for the whole save: two saves of one channel would otherwise write the same temporary
  // file.
  std::unique_lock lk(mu_);
  // Refused before any file is touched, so the previous contents stay.
  if (store.Length() > uint64_t(q)) return std::unexpected(SaveError{true, "storage quota exceeded"});
  std::string bytes = store.Encode();
  std::string tmp = *path + ".tmp";
  auto failed = [&](const std::string& what) {
    std::string text = what + " " + tmp + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(SaveError{false, text});
  };
  // O_TRUNC clears whatever an interrupted save left under this name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return failed("create");
  ::fchmod(fd, files::private_mode(0644));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return failed("write");
    }
    // A write may take only part of the bytes; the next one continues from here.
    off += size_t(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the real name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    ::close(fd);
    return failed("sync");
  }
  if (::close(fd) != 0) return failed("close");
  if (::rename(tmp.c_str(), path->c_str()) != 0) return failed("rename");
  // Syncing the folder makes the rename itself last through a crash. The new file is already in
  // place, so failing to open the folder does not fail the save.
  if (int dfd = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace qirova::io
