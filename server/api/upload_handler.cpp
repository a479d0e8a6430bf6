#include "api/upload_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

#include "api/form_intake.h"
#include "api/upload_rules.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/text_guard.h"
#include "common/log.h"
#include "config/config.h"
#include "db/message_delete.h"
#include "db/uploads.h"
#include "http/body_cap.h"
#include "http/multipart.h"
#include "media/derivatives.h"
#include "media/theme_background.h"
#include "perm/access.h"
#include "perm/perm.h"
#include "ws/channel_file_space.h"

namespace qirova::api {
namespace {

namespace fs = std::filesystem;

void plain(http::Ctx& ctx, int status, std::string_view text) {
  boost::json::object o;
  o["error"] = text;
  ctx.json(status, o);
}

void writeSpaceError(http::Ctx& ctx, int status, const ws::SpaceError& e) {
  boost::json::object o;
  o["error"] = e.Message;
  o["code"] = e.Code;
  o["details"] = e.Details;
  ctx.json(status, o);
}

std::string sys_error(int err) { return std::strerror(err); }

// The channel checks of a channel upload; nullopt when the answer is written.
std::optional<ws::ChannelFilePolicy> resolveUploadChannelSpace(http::Ctx& ctx, db::Db& q, const UploadDeps& d,
                                                               const std::string& channel_id,
                                                               std::optional<uint64_t> declared) {
  auto see = perm::CanSeeChannel(ctx.user_id, channel_id);
  if (!see) {
    if (see.error().code == perm::kNotFoundCode) plain(ctx, 404, "channel not found");
    else plain(ctx, 500, "failed to check channel access");
    return std::nullopt;
  }
  if (!*see) {
    plain(ctx, 403, "no access to this channel");
    return std::nullopt;
  }
  auto pol = ws::LoadChannelFilePolicy(q, channel_id);
  if (!pol) {
    if (db::is_record_not_found(pol.error())) plain(ctx, 404, "channel not found");
    else plain(ctx, 500, "failed to read channel settings");
    return std::nullopt;
  }
  if (!pol->upload_enabled) {
    auto has = perm::Has(ctx.user_id, perm::kModerateMessages);
    if (!has) {
      plain(ctx, 500, "failed to check permission");
      return std::nullopt;
    }
    if (!*has) {
      writeSpaceError(ctx, 403, ws::uploadsDisabledError());
      return std::nullopt;
    }
  }
  int64_t estimate = declared && *declared > 65536 ? static_cast<int64_t>(*declared - 65536) : 1;
  if (pol->max_file_bytes < estimate) {
    writeSpaceError(ctx, 413, ws::fileTooLargeError(pol->max_file_bytes));
    return std::nullopt;
  }
  auto fits = ws::CheckQuotaFits(q, d.upload_dir, channel_id, *pol, estimate);
  if (!fits) {
    log::info(fmt::format("[upload] measuring channel {} file space failed: {}", channel_id, fits.error().message));
    plain(ctx, 500, "failed to check channel file space");
    return std::nullopt;
  }
  if (*fits) {
    writeSpaceError(ctx, 409, **fits);
    return std::nullopt;
  }
  return *pol;
}

// Steps 14 to 16: a fresh name reserved by an exclusive create, its provenance row,
// then the received bytes moved over the reservation. The stored name, or nullopt
// when the answer is written.
std::optional<std::string> store(http::Ctx& ctx, db::Db& q, const UploadDeps& d, TempFile& tmp,
                                 const std::string& purpose, const std::string& base, const std::string& ext) {
  if (::fchmod(tmp.fd(), 0644) != 0) {
    plain(ctx, 500, "failed to write file");
    return std::nullopt;
  }
  for (int attempt = 1; attempt <= 5; ++attempt) {
    std::string random = crypto::random_bytes(16);
    if (random.size() != 16) {
      log::info("[upload] random name generation failed: no random bytes");
      plain(ctx, 500, "failed to save file");
      return std::nullopt;
    }
    std::string name = storedUploadName(purpose, enc::hex(random), base, ext);
    std::string path = d.upload_dir + "/" + name;
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 5) continue;
      log::info(fmt::format("[upload] could not create a file after {} attempt(s): {}", attempt, sys_error(errno)));
      plain(ctx, 500, "failed to save file");
      return std::nullopt;
    }
    ::close(fd);
    if (auto st = db::record_upload(q, name, ctx.user_id, purpose); !st) {
      if (::unlink(path.c_str()) != 0)
        log::info(fmt::format("[upload] could not remove {} after a failed provenance write: {}", str::quoted(name),
                              sys_error(errno)));
      if (attempt < 5) continue;
      log::info(fmt::format("[upload] recording provenance failed for {}: {}", str::quoted(name), st.error().message));
      plain(ctx, 500, "failed to save file");
      return std::nullopt;
    }
    // The whole file replaces the empty reservation in one step.
    if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
      log::info(fmt::format("[upload] closing {} failed: {}", str::quoted(name), sys_error(errno)));
      if (::unlink(path.c_str()) != 0)
        log::info(fmt::format("[upload] could not remove {} during cleanup: {}", str::quoted(name), sys_error(errno)));
      if (auto st = db::release_upload_by_filename(q, name); !st)
        log::info(fmt::format("[upload] could not release provenance for {}: {}", str::quoted(name), st.error().message));
      plain(ctx, 500, "failed to write file");
      return std::nullopt;
    }
    tmp.moved();
    return name;
  }
  plain(ctx, 500, "failed to save file");
  return std::nullopt;
}

// What the theme background step left for the derivative step.
struct ThemeStep {
  std::optional<media::ThemeBackground> prepared;
  bool gave_up = false;  // the wait for the reservation gave up: take a slot only if free at once
  bool failed = false;   // the re-encoding could not replace the received bytes
};

// Step 13: a theme background image is prepared under a reservation of the whole
// per-image ceiling, released as soon as the preparation returns. Re-encoded bytes
// replace the received file and their extension the stored one.
ThemeStep prepare_theme_background(const http::Ctx& ctx, TempFile& tmp, const ReceivedFile& file,
                                   const std::string& mime, const std::vector<std::string>& blacklist,
                                   std::string& ext) {
  ThemeStep step;
  auto slot = media::admitDecode(media::kThemeReservation, std::chrono::seconds(30), ctx.client_gone);
  if (!slot) {
    log::info(fmt::format("[upload] theme background {} waited for a decode slot and gave up ({}); storing it as "
                          "uploaded",
                          str::quoted(file.filename), slot.error().message));
    step.gave_up = true;
    return step;
  }
  auto bg = media::prepareThemeBackground(tmp.path(), file.size, mime, file.filename,
                                          [&](std::string_view e) { return !isBlacklisted(blacklist, e); });
  (*slot)();
  if (!bg.Encoded.empty()) {
    if (::ftruncate(tmp.fd(), 0) == 0 && ::lseek(tmp.fd(), 0, SEEK_SET) == 0 &&
        tmp.write_all(bg.Encoded.data(), bg.Encoded.size())) {
      ext = bg.Ext;
    } else {
      // The received bytes are gone half-way: nothing sensible can be stored.
      log::info(fmt::format("[upload] replacing theme background {} with its re-encoding failed",
                            str::quoted(file.filename)));
      step.failed = true;
      return step;
    }
    bg.Encoded.clear();
    bg.Encoded.shrink_to_fit();
  }
  step.prepared = std::move(bg);
  return step;
}

// Step 17: thumbnail, preview and displayed size of an image (none for stickers and
// pack icons, whose thumbnail is the file itself). A failure here never fails the upload.
void add_image_fields(boost::json::object& out, const http::Ctx& ctx, const UploadDeps& d, const std::string& name,
                      const std::string& mime, const std::string& purpose, ThemeStep& theme) {
  std::string url = "/uploads/" + name;
  if (isStickerLikePurpose(purpose)) {
    out["thumbnail_url"] = url;
    return;
  }
  std::string stem = name.substr(0, name.rfind('.'));
  media::ImageDerivatives r;
  if (theme.prepared && theme.prepared->Settled) {
    r = media::themeDerivatives(*theme.prepared, d.upload_dir, name, stem);
  } else {
    media::DerivativeRequest req{.dir = d.upload_dir, .name = name, .stem = stem, .mime = mime, .purpose = purpose};
    req.cancelled = ctx.client_gone;  // a client that left gives up its place in the decode queue
    if (theme.gave_up) req.wait = std::chrono::milliseconds(0);
    r = media::generateImageDerivatives(req);
  }
  out["thumbnail_url"] = r.Thumb.empty() ? url : "/uploads/" + r.Thumb;
  if (!r.Preview.empty()) out["preview_url"] = "/uploads/" + r.Preview;
  if (r.Width > 0 && r.Height > 0) {
    out["width"] = r.Width;
    out["height"] = r.Height;
  }
}

void handle_upload(http::Ctx& ctx, const UploadDeps& d) {
  db::Db& q = *d.db;
  if (ctx.user_id.empty()) return plain(ctx, 401, "authentication required");
  if (auto st = config::make_dirs(d.upload_dir, 0755); !st) return plain(ctx, 500, "storage unavailable");
  std::string context = ctx.query("context").value_or("");
  std::string purpose = resolveUploadPrefix(context);
  int64_t limit = uploadLimitFor(q, context);

  std::optional<uint64_t> declared = DeclaredBodyLength(ctx);
  std::optional<ws::ChannelFilePolicy> policy;
  std::string channel_id = ctx.query("channel_id").value_or("");
  if (!channel_id.empty() && purpose == "msg") {
    policy = resolveUploadChannelSpace(ctx, q, d, channel_id, declared);
    if (!policy) return;
  }
  uint64_t cap = policy ? static_cast<uint64_t>(policy->max_file_bytes) + 65536 : static_cast<uint64_t>(limit);
  auto refuse_size = [&] {
    if (policy) return writeSpaceError(ctx, 413, ws::fileTooLargeError(policy->max_file_bytes));
    plain(ctx, 400, fmt::format("no file provided or file too large (max {}MB)", limit / 1048576));
  };
  // A declared length past the cap is refused before any body byte is read.
  if (declared && *declared > cap) return refuse_size();

  TempFile tmp;
  auto received = ReceiveForm(ctx, tmp, d.tmp_dir, FormSpec{.body_cap = cap});
  if (!received) {
    if (received.error().code == kBodyTooLarge) return refuse_size();
    if (received.error().code == kTempWrite) {
      log::info(fmt::format("[upload] writing the temporary file failed: {}", received.error().message));
      return plain(ctx, 500, "failed to write file");
    }
    return plain(ctx, 400, fmt::format("no file provided or file too large (max {}MB)", limit / 1048576));
  }
  if (!received->file)
    return plain(ctx, 400, fmt::format("no file provided or file too large (max {}MB)", limit / 1048576));
  const ReceivedFile& file = *received->file;

  if (policy) {
    if (file.size > policy->max_file_bytes) return writeSpaceError(ctx, 413, ws::fileTooLargeError(policy->max_file_bytes));
    auto fits = ws::CheckQuotaFits(q, d.upload_dir, channel_id, *policy, file.size);
    if (!fits) {
      log::info(fmt::format("[upload] measuring channel {} file space failed: {}", channel_id, fits.error().message));
      return plain(ctx, 500, "failed to check channel file space");
    }
    if (*fits) return writeSpaceError(ctx, 409, **fits);
  }

  auto blacklist = getFileBlacklist(q);
  std::string client_ext = str::lower(clientExtension(file.filename));
  if (!client_ext.empty() && isBlacklisted(blacklist, client_ext))
    return plain(ctx, 400, fmt::format("file type {} is not allowed", client_ext));
  std::string mime = sniffUploadType(file.head);
  std::string ext = sanitizeExt(client_ext);
  if (ext.empty()) ext = imageExtByMime(mime);
  if (ext.empty()) ext = audioExtByMime(mime);
  if (ext.empty()) ext = ".bin";
  if (isBlacklisted(blacklist, ext)) return plain(ctx, 400, fmt::format("file type {} is not allowed", ext));
  if (isSoundBoardContext(context) && !isAudioMime(mime) && !isSoundBoardExt(ext))
    return plain(ctx, 400, "only audio files are allowed for sound-board uploads (mp3, ogg, wav, webm)");

  ThemeStep theme;
  if (context == "theme" && isImageMime(mime)) {
    theme = prepare_theme_background(ctx, tmp, file, mime, blacklist, ext);
    if (theme.failed) return plain(ctx, 500, "failed to write file");
  }
  auto name = store(ctx, q, d, tmp, purpose, sanitizeBaseName(file.filename), ext);
  if (!name) return;

  std::string url = "/uploads/" + *name;
  boost::json::object out;
  out["url"] = url;
  // The client's name comes back as text: invalid bytes as U+FFFD, no NUL.
  std::string echoed = file.filename;
  std::erase(echoed, '\0');
  str::mend_utf8(echoed);
  out["filename"] = echoed;
  if (isImageMime(mime)) add_image_fields(out, ctx, d, *name, mime, purpose, theme);
  ctx.json(200, out);
}

}  // namespace

http::HandlerFn UploadHandler(UploadDeps deps) {
  return [d = std::move(deps)](http::Ctx& ctx) { handle_upload(ctx, d); };
}

void register_upload_routes(http::Group& signed_in, const UploadDeps& deps) {
  signed_in.post("/upload", UploadHandler(deps));
  signed_in.body("POST", "/upload", http::BodySpec{.limit = 0, .mode = http::BodySpec::Mode::Streamed});
}

Status PrepareUploadTempDir(const std::string& dir) {
  if (auto st = config::make_dirs(dir, 0700); !st) return st;
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail("chmod " + dir + ": " + ec.message());
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (rm) return fail("remove " + it->path().string() + ": " + rm.message());
  }
  if (ec) return fail("list " + dir + ": " + ec.message());
  return {};
}

}  // namespace qirova::api
