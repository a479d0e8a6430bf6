/*
 * Stores uploaded font families, builds their @font-face CSS and deletes them. An upload is
 * streamed into a staging folder, its form is checked, the folder is renamed to
 * uploads/fonts/<id>, and only then is the row inserted; if the insert fails the folder is removed
 * again. The row keeps its file list as JSON, which the CSS route parses and checks file by file
 * before any of it reaches the stylesheet. Listing and CSS are on the public group, while upload
 * and delete need the manage_expressions permission and broadcast each change.
 */
#include "themes/fonts.h"

#include <sys/stat.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "audit/audit.h"
#include "common/canonical_json.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/file_modes.h"
#include "common/text_guard.h"
#include "common/log.h"
#include "db/changed.h"
#include "db/record.h"
#include "db/schema_media.h"
#include "hooks/hooks.h"
#include "http/body_cap.h"
#include "http/multipart.h"
#include "http/redact.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "themes/theme_json.h"
#include "worker/channel_rules.h"
#include "http/upload_slots.h"
#include "utils/refused_write.h"

namespace qirova::themes {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxFontFiles = 8;
constexpr size_t kFieldCap = 64 * 1024;
// Maps a file extension to the name used in CSS format(). Uploads look up the left side and
// servableFontFile the right, so removing an entry also stops stored fonts of that format from
// being served.
constexpr std::pair<std::string_view, std::string_view> kFontFormats[] = {
    {".woff2", "woff2"}, {".woff", "woff"}, {".ttf", "truetype"}, {".otf", "opentype"}};
// Any other category, or none, becomes "sans-serif" and does not refuse the upload.
constexpr std::string_view kCategories[] = {"sans-serif", "serif", "monospace", "display", "handwriting"};

// Expects a lower-cased extension with its dot; an empty result means the type is not accepted.
std::string_view format_of(std::string_view ext) {
  for (auto [e, f] : kFontFormats)
    if (e == ext) return f;
  return {};
}

bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The lower-cased extension of a client file name ("" without one).
std::string lower_ext(std::string_view filename) {
  // Folders are cut off first, with either kind of slash, because a dot in a folder name would
  // otherwise count: "dir.v2/Font" has no extension, not ".v2/font".
  const size_t slash = filename.find_last_of("/\\");
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  const size_t dot = filename.rfind('.');
  return dot == std::string_view::npos ? std::string() : str::lower(filename.substr(dot));
}

// An id of this form holds only hex digits and dashes, so it names a single folder and cannot
// contain a dot or a slash.
bool uuid_form(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast is needed because isxdigit is undefined for negative char values.
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

}  // namespace

// The order of the tests matters, since the longer words contain the shorter ones:
// "Inter-SemiBold.ttf" also contains "bold" and would get 700 instead of 600 if that test came
// first. A name without a known word gets 400.
int detectWeightFromFilename(std::string_view name) {
  const std::string n = str::lower(name);
  if (has(n, "black") || has(n, "heavy")) return 900;
  if (has(n, "extrabold") || has(n, "ultrabold")) return 800;
  if (has(n, "semibold") || has(n, "demibold")) return 600;
  if (has(n, "bold")) return 700;
  if (has(n, "medium")) return 500;
  // "extralight" contains "light", so it is kept out of the 300 branch and gets 200.
  const bool extra_light = has(n, "extralight") || has(n, "ultralight");
  if (has(n, "light") && !extra_light) return 300;
  if (extra_light) return 200;
  if (has(n, "thin") || has(n, "hairline")) return 100;
  return 400;
}

// Independent of the weight, so "Inter-BoldItalic.ttf" is both 700 and italic.
std::string detectStyleFromFilename(std::string_view name) {
  const std::string n = str::lower(name);
  return has(n, "italic") || has(n, "oblique") ? "italic" : "normal";
}

// The path, style and format are pasted into CSS without escaping, so each must pass here: a
// single file name inside the font's own folder, and a style and format from fixed sets. The
// weight needs no check because it is a number.
bool servableFontFile(std::string_view font_id, const FontFilePath& f) {
  const std::string prefix = "/uploads/fonts/" + std::string(font_id) + "/";
  // A path equal to the prefix names the folder and no file.
  if (!f.path.starts_with(prefix) || f.path.size() == prefix.size()) return false;
  const std::string_view file = std::string_view(f.path).substr(prefix.size());
  for (size_t i = 0; i < file.size();) {
    // Reads whole code points and moves i along. A check by bytes would take the second byte of É
    // (C3 89) for a control character in the range 0x7F to 0x9F.
    const char32_t c = cjson::next_code_point(file, i);
    if (c == '\'' || c == '"' || c == '\\' || c == '/' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  if (f.style != "normal" && f.style != "italic") return false;
  for (auto [e, fmt] : kFontFormats)
    if (f.format == fmt) return true;
  return false;
}

// An unsafe family refuses the whole font, because every rule would contain it; an unsafe file
// costs only its own rule.
std::string fontCSS(std::string_view font_id, std::string_view family, const std::vector<FontFilePath>& files) {
  if (!validFontFamily(family)) {
    log::warn("font with an unsafe family name not served; delete and re-upload it",
              {{"font_id", json::value(std::string(font_id))}});
    return "";
  }
  std::string out;
  for (const auto& f : files) {
    if (!servableFontFile(font_id, f)) {
      log::warn("font file with an unsafe path or format not served; delete and re-upload the font",
                {{"font_id", json::value(std::string(font_id))}});
      continue;
    }
    // Doubled braces come out as single ones. Nothing is escaped here, so the two checks above
    // must stay in front of it.
    out += fmt::format(
        "@font-face {{\n  font-family: '{}';\n  src: url('{}') format('{}');\n  font-weight: {};\n  font-style: {};\n"
        "  font-display: swap;\n}}\n\n",
        family, f.path, f.format, f.weight, f.style);
  }
  return out;
}

namespace {

// The stored file list; nullopt when it does not read as one.
std::optional<std::vector<FontFilePath>> parse_file_paths(std::string_view text) {
  auto v = cjson::parse(text);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<FontFilePath> out;
  // One entry of the wrong shape rejects the whole list, so a partly read list is never served.
  for (const auto& e : v->as_array()) {
    if (!e.is_object()) return std::nullopt;
    FontFilePath f;
    const auto& o = e.as_object();
    for (const auto& kv : o) {
      const std::string key = cjson::fold_key(std::string_view(kv.key()));
      const json::value& val = kv.value();
      // A null leaves the field at its default, and unknown keys are ignored. An entry left
      // without a path is then refused by servableFontFile.
      if (val.is_null()) continue;
      if (key == cjson::fold_key("weight")) {
        if (!val.is_int64()) return std::nullopt;
        f.weight = val.get_int64();
      } else if (key == cjson::fold_key("style") || key == cjson::fold_key("path") || key == cjson::fold_key("format")) {
        if (!val.is_string()) return std::nullopt;
        std::string s(val.get_string());
        (key == cjson::fold_key("style") ? f.style : key == cjson::fold_key("path") ? f.path : f.format) = std::move(s);
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

// The four keys must stay the ones parse_file_paths looks for, since stored rows are read back
// through it.
std::string file_paths_json(const std::vector<FontFilePath>& files) {
  json::array a;
  for (const auto& f : files)
    a.push_back(json::object{{"weight", f.weight}, {"style", f.style}, {"path", f.path}, {"format", f.format}});
  return cjson::write(a);
}

// A folder under <data>/tmp that is removed with everything in it unless moved away.
class StagingDir {
 public:
  // Covers every early return of upload_font. The error_code form is used so that a failed removal
  // does not throw out of the destructor.
  ~StagingDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Status create(const std::string& tmp_dir) {
    if (auto st = config_make_dir(tmp_dir); !st) return st;
    // Twelve random bytes give 24 hex digits. mkdir fails if the folder already exists, so two
    // uploads cannot share one.
    path_ = tmp_dir + "/font-" + enc::hex(crypto::random_bytes(12));
    if (::mkdir(path_.c_str(), 0755) != 0) {
      // Cleared so that the destructor does not remove a folder this object did not make.
      path_.clear();
      return fail("staging folder: " + std::string(std::strerror(errno)));
    }
    ::chmod(path_.c_str(), files::private_mode(0755));
    return {};
  }
  const std::string& path() const { return path_; }
  void moved() { path_.clear(); }

 private:
  static Status config_make_dir(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("staging folder: " + ec.message());
    return {};
  }
  std::string path_;
};

// client_names and exts grow together; position k in both is also the number in the staged file's
// name.
struct FontForm {
  std::optional<std::string> name, family, category;
  std::vector<std::string> client_names;  // of the stored files, in order
  std::vector<std::string> exts;
  std::string bad_ext;  // the first refused extension
  // Kept apart from bad_ext because a file without an extension is refused with an empty one.
  bool bad_ext_seen = false;
  bool too_many = false;
};

// upload_font answers these with 413 for TooLarge, 400 for NotMultipart and 500 for Storage.
enum class FormError { None, TooLarge, NotMultipart, Storage };

// Streams the form: every `files` part with a known extension goes to the staging
// folder as <index><ext>; fields are read capped. Stops at a ninth file.
FormError read_font_form(http::Ctx& ctx, uint64_t cap, const std::string& staging, FontForm& form) {
  auto boundary = http::multipart_boundary(ctx.req.headers.get_or("Content-Type"));
  if (!boundary) return FormError::NotMultipart;
  uint64_t consumed = 0;
  // The cap is put on the stream itself, so it also holds for a body that declares no length.
  http::MultipartReader reader(http::capped_body(ctx, cap, consumed), *boundary, http::MultipartLimits{.max_parts = 100});
  std::vector<char> buf(32768);
  auto failed = [](const Error& e) {
    return e.code == http::kBodyTooLarge ? FormError::TooLarge : FormError::NotMultipart;
  };
  for (;;) {
    auto part = reader.next_part();
    if (!part) return failed(part.error());
    // No error and no part means the form has ended.
    if (!*part) return FormError::None;
    const http::PartHeader& h = **part;
    if (h.filename && h.name == "files") {
      // Files with a refused extension count towards the eight too, as their names are recorded as
      // well.
      if (form.client_names.size() >= kMaxFontFiles) {
        form.too_many = true;
        return FormError::None;
      }
      const std::string ext = lower_ext(*h.filename);
      const size_t index = form.client_names.size();
      form.client_names.push_back(*h.filename);
      form.exts.push_back(ext);
      std::ofstream out;
      // The name on disk is built from the index and a known extension, never from the client's
      // file name. A refused file leaves the stream closed, but its content is still read so that
      // the next part can be reached.
      if (!format_of(ext).empty()) {
        out.open(staging + "/" + std::to_string(index) + ext, std::ios::binary | std::ios::trunc);
        if (!out) return FormError::Storage;
      } else if (!form.bad_ext_seen) {
        form.bad_ext_seen = true;
        form.bad_ext = ext;
      }
      for (;;) {
        auto n = reader.read(buf.data(), buf.size());
        if (!n) return failed(n.error());
        if (*n == 0) break;
        if (out.is_open() && !out.write(buf.data(), std::streamsize(*n))) return FormError::Storage;
      }
      // Flushed by hand because an error while the destructor closes the file would go unnoticed.
      if (out.is_open() && !out.flush()) return FormError::Storage;
      continue;
    }
    if (h.filename) {  // other file parts are read past
      for (;;) {
        auto n = reader.read(buf.data(), buf.size());
        if (!n) return failed(n.error());
        if (*n == 0) break;
      }
      continue;
    }
    auto v = reader.read_all(kFieldCap);
    if (!v) return failed(v.error());
    // Fields with other names are read and dropped.
    std::optional<std::string>* field = h.name == "name" ? &form.name : h.name == "family" ? &form.family
                                        : h.name == "category"                          ? &form.category
                                                                                        : nullptr;
    if (field && !*field) *field = std::move(*v);  // the first value counts
  }
}

void font_error(http::Ctx& ctx, int status, std::string_view code, std::string_view message) {
  ctx.error(status, code, message);
}

void upload_font(http::Ctx& ctx, const FontDeps& deps) {
  const int64_t limit = worker::getMaxUploadSize(*deps.db);
  const auto too_large = [&] {
    // The message uses whole megabytes: a limit of 52428800 bytes is shown as 50MB.
    font_error(ctx, 413, "PAYLOAD_TOO_LARGE",
               fmt::format("Font upload exceeds the upload limit (max {}MB)", limit / 1048576));
  };
  std::optional<uint64_t> declared =
      ctx.req.body_stream ? ctx.req.body_stream->content_length() : std::optional<uint64_t>(ctx.req.body.size());
  // A body known to be too large is turned away before anything is written to disk; one without a
  // declared length is left to the cap in read_font_form.
  if (declared && *declared > uint64_t(limit)) return too_large();
  if (!http::multipart_boundary(ctx.req.headers.get_or("Content-Type")))
    return font_error(ctx, 400, "BAD_REQUEST", "Invalid multipart form");
  // From here on each return removes the staged files, until moved() is called.
  StagingDir staging;
  if (auto st = staging.create(deps.tmp_dir); !st) {
    log::error("[fonts] " + st.error().message);
    return font_error(ctx, 500, "INTERNAL_ERROR", "Failed to save font file");
  }
  FontForm form;
  switch (read_font_form(ctx, uint64_t(limit), staging.path(), form)) {
    case FormError::TooLarge: return too_large();
    case FormError::NotMultipart: return font_error(ctx, 400, "BAD_REQUEST", "Invalid multipart form");
    case FormError::Storage: return font_error(ctx, 500, "INTERNAL_ERROR", "Failed to save font file");
    case FormError::None: break;
  }
  const std::string name = trimSpace(form.name.value_or(""));
  const std::string family = trimSpace(form.family.value_or(""));
  // Comes before the field checks because reading stopped at the ninth file: a name sent after the
  // files would be missing and the user would be told the wrong reason.
  if (form.too_many) return font_error(ctx, 400, "BAD_REQUEST", "Maximum 8 font files allowed");
  if (name.empty() || !validFontFamily(family))
    return font_error(ctx, 400, "BAD_REQUEST", "Name is required, and family must be a plain font family name");
  // A name is one line of text: it goes into lists, events and the audit log.
  if (!str::valid_utf8(name) || str::has_control(name))
    return font_error(ctx, 400, "BAD_REQUEST", "Name must be valid text without control characters");
  std::string category = trimSpace(form.category.value_or(""));
  if (std::find(std::begin(kCategories), std::end(kCategories), category) == std::end(kCategories))
    category = "sans-serif";
  if (form.client_names.empty()) return font_error(ctx, 400, "BAD_REQUEST", "At least one font file is required");
  if (form.bad_ext_seen)
    return font_error(ctx, 400, "BAD_REQUEST",
                      fmt::format("Invalid font file type: {} (allowed: .woff2, .woff, .ttf, .otf)", form.bad_ext));

  db::CustomFont font;
  // Made before the file list, since the public paths contain it.
  font.id = crypto::uuid_v4();
  std::vector<FontFilePath> files;
  // For example, "Inter-BoldItalic.WOFF2" at index 0 becomes weight 700, style italic, path
  // /uploads/fonts/<id>/0.woff2 and format woff2.
  for (size_t k = 0; k < form.client_names.size(); ++k)
    files.push_back({detectWeightFromFilename(form.client_names[k]), detectStyleFromFilename(form.client_names[k]),
                     fmt::format("/uploads/fonts/{}/{}{}", font.id, k, form.exts[k]),
                     std::string(format_of(form.exts[k]))});
  const fs::path fonts_dir = fs::path(deps.upload_dir) / "fonts";
  const fs::path target = fonts_dir / font.id;
  std::error_code ec;
  fs::create_directories(fonts_dir, ec);
  if (ec) return font_error(ctx, 500, "INTERNAL_ERROR", "Failed to create font directory");
  // Moves all files in one step, so a half-filled font folder never appears. A rename works only
  // within one file system, so tmp_dir and upload_dir must be on the same one.
  if (std::rename(staging.path().c_str(), target.c_str()) != 0) {
    http::LogWithReq(&ctx, log::Level::Error, "[fonts] moving the font folder into place failed",
                     log::Attr{"error", json::value(std::strerror(errno))});
    return font_error(ctx, 500, "INTERNAL_ERROR", "Failed to save font file");
  }
  staging.moved();
  font.name = name;
  font.family = family;
  font.type = "server";
  font.category = category;
  font.author_id = ctx.user_id;
  font.file_paths = file_paths_json(files);
  if (auto st = db::insert(*deps.db, font); !st) {
    // The staging object has let go of the folder by now, so it has to be removed here.
    fs::remove_all(target, ec);  // the files written for a row that is not stored
    // The uploader was removed or banned after the sign-in gate let the request in.
    if (utils::answer_refused_writer(ctx, st.error())) return;
    return font_error(ctx, 500, "INTERNAL_ERROR", "Failed to create font record");
  }
  (void)audit::write_audit_log(*deps.db, ctx.user_id, "upload_font", "font", font.id, "name: " + font.name,
                               ctx.client_ip);
  // The event and the reply share one body, so other clients get the same font object as the
  // uploader.
  const json::object body{{"font", db::to_json(font)}};
  hooks::Broadcast("FONT_CREATED", body);
  ctx.json(201, body);
}

}  // namespace

void register_public_font_routes(http::Group& pub, const FontDeps& deps) {
  pub.get("/fonts", [deps](http::Ctx& ctx) {
    auto list = db::select<db::CustomFont>(*deps.db, "ORDER BY type ASC, name ASC");
    if (!list) return font_error(ctx, 500, "INTERNAL_ERROR", "Failed to query fonts");
    json::array fonts;
    for (const auto& f : *list) fonts.push_back(db::to_json(f));
    ctx.json(200, json::object{{"fonts", std::move(fonts)}});
  });
  pub.get("/fonts/:id/css", [deps](http::Ctx& ctx) {
    auto font = db::find<db::CustomFont>(*deps.db, std::string(ctx.param("id")));
    if (!font) return font_error(ctx, 500, "INTERNAL_ERROR", "Failed to query font");
    if (!*font) return font_error(ctx, 404, "NOT_FOUND", "Font not found");
    const auto& f = **font;
    auto files = parse_file_paths(f.file_paths);
    // A list that is empty or cannot be read gives an empty stylesheet with status 200, not an
    // error.
    std::string css = files && !files->empty() ? fontCSS(f.id, f.family, *files) : std::string();
    ctx.res.headers.set("Cache-Control", "public, max-age=86400");
    ctx.text(200, "text/css; charset=utf-8", std::move(css));
  });
}

void register_font_admin_routes(http::Group& signed_in, const FontDeps& deps) {
  // The permission gate is listed before the upload slot, so a user without the permission is
  // refused before a slot comes into play.
  signed_in.post("/fonts", perm::RequirePermission(perm::kManageExpressions), http::UploadSlot(),
                 [deps](http::Ctx& ctx) { upload_font(ctx, deps); });
  // The route sets no limit of its own; upload_font applies the configured one while it reads the
  // stream.
  signed_in.body("POST", "/fonts", http::BodySpec{.limit = 0, .mode = http::BodySpec::Mode::Streamed});
  signed_in.del("/fonts/:id", perm::RequirePermission(perm::kManageExpressions), [deps](http::Ctx& ctx) {
    auto font = db::find<db::CustomFont>(*deps.db, std::string(ctx.param("id")));
    if (!font) return font_error(ctx, 500, "INTERNAL_ERROR", "Failed to query font");
    if (!*font) return font_error(ctx, 404, "NOT_FOUND", "Font not found");
    // A copy, because the id and name are still needed once the row is gone.
    const db::CustomFont f = **font;
    if (f.type == "builtin") return font_error(ctx, 403, "FORBIDDEN", "Cannot delete built-in fonts");
    // Of two deletes of one font only the one that removed the row goes on.
    auto del = db::require_changed(deps.db->exec("DELETE FROM custom_fonts WHERE id = ?", f.id), "font");
    if (!del && db::is_row_gone(del.error())) return font_error(ctx, 404, "NOT_FOUND", "Font not found");
    if (!del) return font_error(ctx, 500, "INTERNAL_ERROR", "Failed to delete font");
    // Only a folder named by a generated id, directly inside uploads/fonts, is removed.
    if (uuid_form(f.id)) {
      std::error_code ec;
      // Resolves links and dots first, so that the comparison of the parent folder works on the
      // real path. If that fails, the files are left alone.
      const fs::path fonts_dir = fs::weakly_canonical(fs::path(deps.upload_dir) / "fonts", ec);
      const fs::path folder = fonts_dir / f.id;
      if (!ec && folder.parent_path() == fonts_dir) fs::remove_all(folder, ec);
    }
    (void)audit::write_audit_log(*deps.db, ctx.user_id, "delete_font", "font", f.id, "name: " + f.name,
                                 ctx.client_ip);
    hooks::Broadcast("FONT_DELETED", json::object{{"font_id", f.id}});
    ctx.json(200, json::object{{"success", true}});
  });
}

}  // namespace qirova::themes
