/*
 * Maps a file name, or failing that the first bytes of its content, to a content type. The
 * extension is looked up first in a built-in table that can be extended under a lock, then in a
 * table parsed from the system's file. That second table is built once, on the first lookup that
 * misses the built-in one or on an explicit load, and is then read without a lock because it no
 * longer changes.
 */
#include "http/mime.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/encoding.h"

namespace qirova::http {
namespace {

// Keys are lower case and start with the dot, the form in which a lookup searches. mu guards m:
// lookups share it, an addition holds it alone.
struct Table {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::string> m{
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".ogg", "audio/ogg"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
  };
};

Table& table() {
  static Table t;
  return t;
}

bool has_prefix(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

// The system's table, read once on first need; a missing or unreadable file is an empty table.
const MimeTypes& system_table() {
  static const MimeTypes m = [] {
    std::string text;
    std::ifstream in(std::string(kSystemTypesFile), std::ios::binary | std::ios::ate);
    if (in) {
      const std::streamoff size = in.tellg();
      if (size > 0 && size < (std::streamoff(1) << 30)) {  // offsets are 32-bit
        text.resize(size_t(size));
        in.seekg(0);
        if (!in.read(text.data(), size)) text.clear();
      }
    }
    return MimeTypes(std::move(text));
  }();
  return m;
}

// The C locale's blanks, without a call per character (the file is read at every start).
bool mime_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

void load_system_content_types() { (void)system_table(); }

// Parses the text line by line and rewrites it in place, so entries need only offsets. From
// "text/html html htm" it makes "text/html.html.htm", with ".html" at offset 9 (length 5) and
// ".htm" at 14 (length 4), both pointing to the type at 0 (length 9).
MimeTypes::MimeTypes(std::string text) : text_(std::move(text)) {
  const size_t n = text_.size();
  for (size_t at = 0; at < n;) {
    size_t end = text_.find('\n', at);
    if (end == std::string::npos) end = n;
    size_t i = at;
    // The next field of the line: false at its end.
    auto next_field = [&](size_t& from, size_t& len) {
      while (i < end && mime_blank(text_[i])) ++i;
      size_t j = i;
      while (j < end && !mime_blank(text_[j])) ++j;
      from = i;
      len = j - i;
      i = j;
      return len > 0;
    };
    size_t type = 0, type_len = 0;
    // A line whose first field is absent, starts a comment, lacks a "/" or is too long for a
    // 16-bit length is skipped whole.
    if (next_field(type, type_len) && text_[type] != '#' && type_len <= UINT16_MAX &&
        std::string_view(text_).substr(type, type_len).find('/') != std::string_view::npos) {
      const std::string_view t = std::string_view(text_).substr(type, type_len);
      const bool text_type = str::lower(t.substr(0, 5)) == "text/" && t.find(';') == std::string_view::npos;
      size_t ext = 0, ext_len = 0;
      // The extensions, up to a comment. Each is stored with its dot in place of the blank
      // before it (the type ends before that blank).
      while (next_field(ext, ext_len) && text_[ext] != '#') {
        // The stored length counts the dot too: 65,534 becomes 65,535 and still fits 16 bits,
        // while 65,535 would wrap to 0.
        if (ext_len >= UINT16_MAX) continue;
        text_[ext - 1] = '.';
        for (size_t k = ext; k < ext + ext_len; ++k) text_[k] = char(std::tolower(static_cast<unsigned char>(text_[k])));
        entries_.push_back({uint32_t(ext - 1), uint32_t(type), uint16_t(ext_len + 1), uint16_t(type_len), text_type});
      }
    }
    at = end + 1;
  }
  // By extension; of equal ones the later line's stays.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [&](const Entry& a, const Entry& b) { return ext_of(a) < ext_of(b); });
  std::vector<Entry> kept;
  kept.reserve(entries_.size());
  // Equal extensions now lie side by side in file order, so keeping an entry only when the next
  // one differs keeps the last of a run.
  for (size_t k = 0; k < entries_.size(); ++k)
    if (k + 1 == entries_.size() || ext_of(entries_[k]) != ext_of(entries_[k + 1])) kept.push_back(entries_[k]);
  entries_ = std::move(kept);
}

std::string MimeTypes::find(std::string_view ext) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), ext,
                             [&](const Entry& e, std::string_view x) { return ext_of(e) < x; });
  // lower_bound gives the first entry not less than ext, which may be another one: a search for
  // ".htm" in a table with only ".html" stops at ".html".
  if (it == entries_.end() || ext_of(*it) != ext) return {};
  std::string type = text_.substr(it->type, it->type_len);
  if (it->text_type) type += "; charset=utf-8";
  return type;
}

MimeTypes parse_mime_types(std::string text) { return MimeTypes(std::move(text)); }

void add_content_type(std::string_view ext, std::string_view type) {
  std::unique_lock lk(table().mu);
  table().m[str::lower(ext)] = std::string(type);
}

std::string content_type_by_ext(std::string_view name) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // The last dot must belong to the last path element: "v1.2/README" has its dot at 2, before the
  // slash at 4, so it has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext = str::lower(name.substr(dot));
  {
    // The type is copied out while the lock is held, since an addition may replace the string.
    std::shared_lock lk(table().mu);
    if (auto it = table().m.find(ext); it != table().m.end()) return it->second;
  }
  return system_table().find(ext);
}

std::string sniff_content_type(std::string_view d) {
  std::string_view head = d.substr(0, 512);
  size_t ws = head.find_first_not_of(" \t\r\n\f");
  // 14 is the length of "<!doctype html", the longest prefix tested against lead.
  std::string lead = str::lower(ws == std::string_view::npos ? std::string_view() : head.substr(ws, 14));
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<title", "<!--"})
    if (has_prefix(lead, tag)) return "text/html; charset=utf-8";
  if (has_prefix(lead, "<?xml")) return "text/xml; charset=utf-8";
  if (has_prefix(head, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (has_prefix(head, "\xff\xd8\xff")) return "image/jpeg";
  if (has_prefix(head, "GIF87a") || has_prefix(head, "GIF89a")) return "image/gif";
  if (head.size() >= 12 && has_prefix(head, "RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  if (has_prefix(head, "%PDF-")) return "application/pdf";
  if (has_prefix(head, "PK\x03\x04")) return "application/zip";
  if (has_prefix(head, "wOF2")) return "font/woff2";
  if (has_prefix(head, "wOFF")) return "font/woff";
  if (has_prefix(head, "OTTO")) return "font/otf";
  // The length is given because the literal starts with a zero byte: taken as a C string it would
  // be empty, and an empty prefix matches everything.
  if (has_prefix(head, std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (has_prefix(head, "\x1a\x45\xdf\xa3")) return "video/webm";
  if (has_prefix(head, "OggS")) return "application/ogg";
  // Control bytes other than tab, line feed, carriage return, form feed and escape mean binary.
  // Bytes from 0x80 up pass, so UTF-8 counts as text, as does empty data.
  for (unsigned char c : head)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

std::string content_type_for(std::string_view name, std::string_view data) {
  std::string t = content_type_by_ext(name);
  return t.empty() ? sniff_content_type(data) : t;
}

}  // namespace qirova::http
