#include "http/mime.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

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

}  // namespace

void add_content_type(std::string_view ext, std::string_view type) {
  std::unique_lock lk(table().mu);
  table().m[str::lower(ext)] = std::string(type);
}

std::string content_type_by_ext(std::string_view name) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext = str::lower(name.substr(dot));
  std::shared_lock lk(table().mu);
  auto it = table().m.find(ext);
  return it == table().m.end() ? std::string() : it->second;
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
