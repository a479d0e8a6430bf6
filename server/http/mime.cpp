#include "http/mime.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/encoding.h"

namespace qirova::http {
namespace {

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

// The system's table, read once on first need; a missing file is an empty table.
const std::unordered_map<std::string, std::string>& system_table() {
  static const std::unordered_map<std::string, std::string> m = [] {
    std::ifstream in(std::string(kSystemTypesFile), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_mime_types(text);
  }();
  return m;
}

}  // namespace

void load_system_content_types() { (void)system_table(); }

std::unordered_map<std::string, std::string> parse_mime_types(std::string_view text) {
  std::unordered_map<std::string, std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() < 2 || fields[0].starts_with('#') || fields[0].find('/') == std::string_view::npos) continue;
    std::string type(fields[0]);
    // Text types are served as UTF-8, like the built-in ones.
    if (str::lower(type).starts_with("text/") && type.find(';') == std::string::npos) type += "; charset=utf-8";
    for (size_t k = 1; k < fields.size() && !fields[k].starts_with('#'); ++k)
      out["." + str::lower(fields[k])] = type;
  }
  return out;
}

void add_content_type(std::string_view ext, std::string_view type) {
  std::unique_lock lk(table().mu);
  table().m[str::lower(ext)] = std::string(type);
}

std::string content_type_by_ext(std::string_view name) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext = str::lower(name.substr(dot));
  {
    std::shared_lock lk(table().mu);
    if (auto it = table().m.find(ext); it != table().m.end()) return it->second;
  }
  const auto& sys = system_table();
  auto it = sys.find(ext);
  return it == sys.end() ? std::string() : it->second;
}

std::string sniff_content_type(std::string_view d) {
  std::string_view head = d.substr(0, 512);
  size_t ws = head.find_first_not_of(" \t\r\n\f");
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
  if (has_prefix(head, std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (has_prefix(head, "\x1a\x45\xdf\xa3")) return "video/webm";
  if (has_prefix(head, "OggS")) return "application/ogg";
  for (unsigned char c : head)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

std::string content_type_for(std::string_view name, std::string_view data) {
  std::string t = content_type_by_ext(name);
  return t.empty() ? sniff_content_type(data) : t;
}

}  // namespace qirova::http
