/*
 * Reads and checks app manifests, writes them back as JSON, and supplies the id, locale, path,
 * hash and quoting helpers that go with them. ReadAppManifest loads the file up to a size limit
 * and hands the bytes to ParseManifest, which sends each known member through assign for a type
 * check; the id is then checked against the folder name. Errors travel back as text, with a flag
 * for faults that aren't the author's. The functions share no mutable state, only constant tables.
 */
#include "io/manifest.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/encoding.h"

namespace qirova::io {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// These tests cover ASCII only and ignore the process locale, so the same id is valid on every
// machine.
bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool alnum(char c) { return alpha(c) || (c >= '0' && c <= '9'); }

// Device names that Windows reserves. Lower case is enough, because ValidAppID refuses capitals
// before it looks here.
constexpr std::array<std::string_view, 22> kReserved = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// Only puts the working folder in front; dots and double slashes stay for JoinClean. An empty
// result means that the folder couldn't be read, which PathWithin treats as a refusal.
std::string absolute_of(std::string_view p) {
  if (!p.empty() && p[0] == '/') return std::string(p);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return {};
  return std::string(buf) + "/" + std::string(p);
}

std::expected<std::string, std::string> as_text(const json::value& v, std::string_view name) {
  // Null counts as not given and yields the empty text.
  if (v.is_null()) return std::string();
  if (!v.is_string()) return std::unexpected("member \"" + std::string(name) + "\" must be a string");
  return std::string(v.get_string());
}

std::expected<int64_t, std::string> as_int(const json::value& v, std::string_view name) {
  if (v.is_null()) return 0;
  // The parser keeps whole numbers and fractions apart: 4 arrives as an integer, while 4.0 arrives
  // as a double and is refused below.
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= uint64_t(INT64_MAX)) return int64_t(v.get_uint64());
  return std::unexpected("member \"" + std::string(name) + "\" must be a whole number");
}

std::expected<AppSettingDef, std::string> as_setting(const json::value& v, std::string_view key) {
  AppSettingDef d;
  if (v.is_null()) return d;
  if (!v.is_object()) return std::unexpected("setting \"" + std::string(key) + "\" must be an object");
  static constexpr std::array<std::string_view, 3> kNames = {"type", "default", "label"};
  for (auto& [k, val] : v.get_object()) {
    int idx = -1;
    for (size_t i = 0; i < kNames.size(); ++i)
      if (k == kNames[i]) idx = int(i);
    // Runs only if no exact name matched, so "Label" is accepted as "label". Unknown members leave
    // idx at -1 and are ignored.
    for (size_t i = 0; idx < 0 && i < kNames.size(); ++i)
      if (str::iequals(k, kNames[i])) idx = int(i);
    if (idx == 1) {
      // The default may be any JSON value, so it is kept as it is, without a type check.
      d.default_value = val;
    } else if (idx >= 0) {
      auto t = as_text(val, kNames[size_t(idx)]);
      if (!t) return std::unexpected(t.error());
      (idx == 0 ? d.type : d.label) = *t;
    }
  }
  return d;
}

// Stores one member; idx is its position in kMembers. Null is accepted for each member and resets
// it or leaves it empty. A wrong type is an error that names the member.
std::expected<void, std::string> assign(AppManifest& m, int idx, const json::value& v, std::string_view name) {
  // Must stay in the order of the first eight names in kMembers, since idx picks the target
  // directly.
  std::string* texts[] = {&m.id, &m.name, &m.version, &m.description, &m.author, &m.entry, &m.thumbnail, &m.mode};
  if (idx < 8) {
    auto t = as_text(v, name);
    if (!t) return std::unexpected(t.error());
    *texts[idx] = std::move(*t);
  } else if (idx == 8 || idx == 9) {
    auto n = as_int(v, name);
    if (!n) return std::unexpected(n.error());
    (idx == 8 ? m.max_players : m.min_players) = *n;
  } else if (idx == 10) {
    // No list and an empty list are different: null clears the optional, [] stores an empty one,
    // and ManifestJSON writes them back as null and [].
    if (v.is_null()) { m.permissions.reset(); return {}; }
    if (!v.is_array()) return std::unexpected("member \"permissions\" must be a list of strings");
    std::vector<std::string> out;
    for (auto& e : v.get_array()) {
      if (!e.is_string()) return std::unexpected("member \"permissions\" must be a list of strings");
      out.emplace_back(e.get_string());
    }
    m.permissions = std::move(out);
  } else if (idx == 11) {
    if (v.is_null()) { m.settings.reset(); return {}; }
    if (!v.is_object()) return std::unexpected("member \"settings\" must be an object");
    // A list of pairs and not a map, so the settings keep the order they have in the manifest.
    std::vector<std::pair<std::string, AppSettingDef>> out;
    for (auto& [k, val] : v.get_object()) {
      auto d = as_setting(val, k);
      if (!d) return std::unexpected(d.error());
      out.emplace_back(std::string(k), std::move(*d));
    }
    m.settings = std::move(out);
  } else if (idx == 14) {
    // enabled, builtin, content_hash: replaced by the catalogue, but the type still has to fit.
    if (!v.is_null() && !v.is_string()) return std::unexpected("member \"content_hash\" must be a string");
  } else if (!v.is_null() && !v.is_bool()) {
    return std::unexpected("member \"" + std::string(name) + "\" must be true or false");
  }
  return {};
}

// The positions are the idx values that assign branches on: 0-7 texts, 8-9 numbers, 10
// permissions, 11 settings, 12-13 flags, 14 the hash. Moving or inserting a name means changing
// assign too.
constexpr std::array<std::string_view, 15> kMembers = {
    "id",         "name",       "version",     "description", "author",   "entry",   "thumbnail",   "mode",
    "maxPlayers", "minPlayers", "permissions", "settings",    "enabled",  "builtin", "content_hash"};

}  // namespace

// An accepted id is a single plain folder name: no dot, slash or capital, and it starts with a
// letter or digit. It can therefore never equal a work folder such as ".upload-1".
bool ValidAppID(std::string_view id) {
  if (id.empty() || id.size() > 64 || !lower_alnum(id[0])) return false;
  for (char c : id)
    if (!lower_alnum(c) && c != '_' && c != '-') return false;
  return std::find(kReserved.begin(), kReserved.end(), id) == kReserved.end();
}

bool ValidLocale(std::string_view tag) {
  size_t i = 0;
  while (i < tag.size() && alpha(tag[i])) ++i;
  // The language part has two or three letters; an empty tag stops here with i at 0.
  if (i < 2 || i > 3) return false;
  int subtags = 0;
  while (i < tag.size()) {
    // At most three further parts, each led by a hyphen. "zh-Hans-CN" passes with parts of 4 and 2
    // characters; "en_US" fails at the underscore, and "en-" fails below with a part of length 0.
    if (tag[i] != '-' || ++subtags > 3) return false;
    size_t start = ++i;
    while (i < tag.size() && alnum(tag[i])) ++i;
    if (i - start < 2 || i - start > 8) return false;
  }
  return true;
}

// Works on the text alone and never asks the disk, so links aren't resolved. "/a/b" with
// "../c/./d" gives "/a/c/d".
std::string JoinClean(std::string_view base, std::string_view rel) {
  std::string joined = std::string(base) + "/" + std::string(rel);
  // An empty base also makes the result absolute, because the joining slash then comes first.
  bool absolute = !joined.empty() && joined[0] == '/';
  std::vector<std::string_view> parts;
  // The parts are views into joined, which must stay unchanged until the result is built.
  std::string_view s = joined;
  while (!s.empty()) {
    size_t slash = s.find('/');
    std::string_view el = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash + 1);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." removes the part before it. At the root of an absolute path it is dropped; in a
      // relative one it is kept, so "a" with "../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back(el);
      continue;
    }
    parts.push_back(el);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// True only for a path strictly below base; base itself doesn't count. The check is textual, so
// links need ResolvedWithin.
bool PathWithin(std::string_view base, std::string_view target) {
  std::string b = absolute_of(base), t = absolute_of(target);
  if (b.empty() || t.empty()) return false;
  b = JoinClean(b, "");
  t = JoinClean(t, "");
  // The root needs its own case: it already ends in a slash, so the test for a slash right after
  // the prefix would fail for "/x".
  if (b == "/") return t != "/";
  // The slash after the prefix keeps out neighbours: with the base "/x/apps", "/x/apps2/a" has the
  // prefix but a "2" in that place.
  return t.size() > b.size() && t.compare(0, b.size(), b) == 0 && t[b.size()] == '/';
}

bool ResolvedWithin(std::string_view base, std::string_view target) {
  char rb[PATH_MAX], rt[PATH_MAX];
  std::string b(base), t(target);
  // realpath follows links and needs both paths to exist, so a missing file or folder gives false.
  if (!::realpath(b.c_str(), rb) || !::realpath(t.c_str(), rt)) return false;
  return PathWithin(rb, rt);
}

std::expected<AppManifest, std::string> ParseManifest(std::string_view bytes) {
  json::parse_options opt;
  // Bounds the nesting, so a deeply nested manifest is refused with a parse error.
  opt.max_depth = 32;
  boost::system::error_code ec;
  json::value v = json::parse(bytes, ec, {}, opt);
  if (ec) return std::unexpected(ec.message());
  if (!v.is_object()) return std::unexpected("the manifest must be a JSON object");
  AppManifest m;
  const auto& obj = v.get_object();
  // An exact member name wins over one that differs only in letter case.
  std::array<bool, kMembers.size()> exact{};
  for (auto& [k, val] : obj)
    for (size_t i = 0; i < kMembers.size(); ++i)
      if (k == kMembers[i]) exact[i] = true;
  for (auto& [k, val] : obj) {
    int idx = -1;
    // With both "ID" and "id" present, exact[0] is set and "ID" matches nothing. With "ID" alone,
    // it fills the id.
    for (size_t i = 0; i < kMembers.size() && idx < 0; ++i)
      if (k == kMembers[i] || (!exact[i] && str::iequals(k, kMembers[i]))) idx = int(i);
    // Unknown members are skipped, so a manifest may carry extra data.
    if (idx < 0) continue;
    if (auto st = assign(m, idx, val, kMembers[size_t(idx)]); !st) return std::unexpected(st.error());
  }
  // These values are never taken from the manifest; loadApps sets them from what it finds.
  m.enabled = m.builtin = false;
  m.content_hash.clear();
  return m;
}

std::expected<AppManifest, ManifestError> ReadAppManifest(const std::string& folder, std::string_view expected_id) {
  std::string path = folder + "/manifest.json";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return std::unexpected(ManifestError{"manifest.json is missing at the top level of the app (file names are case-sensitive)"});
    // The false marks a fault of the server and not of the author; ReadStagedManifest turns it
    // into a Server error.
    return std::unexpected(ManifestError{"read manifest.json: " + std::string(std::strerror(errno)), false});
  }
  std::string bytes;
  char buf[65536];
  constexpr size_t kMaxManifest = 1 << 20;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      // Opening a folder for reading succeeds, so this mistake shows only at the first read.
      if (e == EISDIR) return std::unexpected(ManifestError{"manifest.json must be a file, not a folder"});
      return std::unexpected(ManifestError{"read manifest.json: " + std::string(std::strerror(e)), false});
    }
    if (n == 0) break;
    bytes.append(buf, size_t(n));
    // Checked after each block, so memory stays within 1 MiB plus one 64 KiB block. A file of
    // exactly 1 MiB is still accepted.
    if (bytes.size() > kMaxManifest) {
      ::close(fd);
      return std::unexpected(ManifestError{"manifest.json is not valid JSON: larger than 1 MiB"});
    }
  }
  ::close(fd);
  auto m = ParseManifest(bytes);
  if (!m) return std::unexpected(ManifestError{"manifest.json is not valid JSON: " + m.error()});
  if (!ValidAppID(m->id))
    return std::unexpected(ManifestError{"manifest id " + Quote(m->id) +
                                         " is not allowed (use lowercase letters, digits, - and _, up to 64 chars)"});
  // The installed folder is named after the expected id, so a different one would make the app
  // unreachable under its own name.
  if (m->id != expected_id)
    return std::unexpected(
        ManifestError{"manifest id " + Quote(m->id) + " does not match its directory " + Quote(expected_id)});
  return std::move(*m);
}

json::object ManifestJSON(const AppManifest& m) {
  json::object o;
  o["id"] = m.id;
  o["name"] = m.name;
  o["version"] = m.version;
  o["description"] = m.description;
  o["author"] = m.author;
  o["entry"] = m.entry;
  o["thumbnail"] = m.thumbnail;
  o["mode"] = m.mode;
  o["maxPlayers"] = m.max_players;
  o["minPlayers"] = m.min_players;
  if (m.permissions) {
    json::array a;
    for (auto& p : *m.permissions) a.emplace_back(p);
    o["permissions"] = std::move(a);
  } else {
    // Written as null and not left out, so each member is present in the result.
    o["permissions"] = nullptr;
  }
  if (m.settings) {
    json::object s;
    for (auto& [k, d] : *m.settings) s[k] = json::object{{"type", d.type}, {"default", d.default_value}, {"label", d.label}};
    o["settings"] = std::move(s);
  } else {
    o["settings"] = nullptr;
  }
  o["enabled"] = m.enabled;
  o["builtin"] = m.builtin;
  o["content_hash"] = m.content_hash;
  return o;
}

// Feeds each file's relative path and then its bytes into SHA-256, so a rename changes the hash as
// well as an edit does. A read error isn't reported; the hash then covers what could be read.
std::string ComputeContentHash(const std::string& folder) {
  std::vector<std::string> rels;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code sec;
    // Folders add nothing themselves, so an empty one doesn't change the hash. A link to a folder
    // is listed by its path and not entered.
    if (it->is_directory(sec) && !it->is_symlink(sec)) continue;
    rels.push_back(it->path().lexically_relative(folder).string());
  }
  // A directory walk has no fixed order; without the sort, equal contents could give different
  // hashes.
  std::sort(rels.begin(), rels.end());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(65536);
  for (auto& rel : rels) {
    EVP_DigestUpdate(ctx.get(), rel.data(), rel.size());
    // Only regular files contribute bytes; a link (or a device) contributes its path alone.
    int fd = ::open((folder + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // A link ends up here because of O_NOFOLLOW; its path has already been counted. O_NONBLOCK
    // keeps the open from waiting on a named pipe.
    if (fd < 0) continue;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n));
      }
    }
    ::close(fd);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Only the first 8 of the 32 digest bytes are used, which gives 16 hex digits. A byte 0xaf
  // becomes "af".
  for (size_t i = 0; i < 8; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned, so bytes from 0x80 up aren't taken for control characters and UTF-8 text
  // stays readable.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      // Other control characters become two hex digits: 0x1b gives \x1b. Quoted text from a
      // manifest therefore can't break a log line.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

}  // namespace qirova::io
