#include "uploads/intake.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/file_modes.h"
#include "common/log.h"
#include "common/text_guard.h"
#include "config/config.h"
#include "db/message_delete.h"
#include "db/uploads.h"
#include "media/decode_budget.h"
#include "media/derivatives.h"
#include "media/theme_background.h"
#include "perm/access.h"
#include "perm/perm.h"
#include "uploads/rules.h"

namespace qirova::uploads {
namespace {

Refusal plain(int status, std::string text) { return Refusal{status, std::move(text), std::nullopt}; }
Refusal spaceError(int status, chat::SpaceError e) { return Refusal{status, e.Message, std::move(e)}; }

std::string sys_error(int err) { return std::strerror(err); }

// The channel's space against `bytes`: the file size limit, then the quota.
Outcome<void> checkSpace(const IntakeDeps& d, const Admission& a, int64_t bytes) {
  if (a.policy->max_file_bytes < bytes) return std::unexpected(spaceError(413, chat::fileTooLargeError(a.policy->max_file_bytes)));
  auto fits = chat::CheckQuotaFits(*d.db, d.upload_dir, a.channel_id, *a.policy, bytes);
  if (!fits) {
    log::info(fmt::format("[upload] measuring channel {} file space failed: {}", a.channel_id, fits.error().message));
    return std::unexpected(plain(500, "failed to check channel file space"));
  }
  if (*fits) return std::unexpected(spaceError(409, **fits));
  return {};
}

// The channel checks of a channel upload: sight, the uploads switch (moderators pass).
Outcome<chat::ChannelFilePolicy> channelPolicy(const IntakeDeps& d, const std::string& user_id,
                                               const std::string& channel_id) {
  auto see = perm::CanSeeChannel(user_id, channel_id);
  if (!see) {
    if (see.error().code == perm::kNotFoundCode) return std::unexpected(plain(404, "channel not found"));
    return std::unexpected(plain(500, "failed to check channel access"));
  }
  if (!*see) return std::unexpected(plain(403, "no access to this channel"));
  auto pol = chat::LoadChannelFilePolicy(*d.db, channel_id);
  if (!pol) {
    if (db::is_record_not_found(pol.error())) return std::unexpected(plain(404, "channel not found"));
    return std::unexpected(plain(500, "failed to read channel settings"));
  }
  if (!pol->upload_enabled) {
    auto has = perm::Has(user_id, perm::kModerateMessages);
    if (!has) return std::unexpected(plain(500, "failed to check permission"));
    if (!*has) return std::unexpected(spaceError(403, chat::uploadsDisabledError()));
  }
  return std::move(*pol);
}

// Steps 14 to 16: a fresh name reserved by an exclusive create, its provenance row,
// then the received bytes moved over the reservation. The stored name.
Outcome<std::string> store(const IntakeDeps& d, const std::string& user_id, TempFile& tmp, const std::string& purpose,
                           const std::string& base, const std::string& ext) {
  db::Db& q = *d.db;
  if (::fchmod(tmp.fd(), files::private_mode(0644)) != 0) return std::unexpected(plain(500, "failed to write file"));
  for (int attempt = 1; attempt <= 5; ++attempt) {
    std::string random = crypto::random_bytes(16);
    if (random.size() != 16) {
      log::info("[upload] random name generation failed: no random bytes");
      return std::unexpected(plain(500, "failed to save file"));
    }
    std::string name = storedUploadName(purpose, enc::hex(random), base, ext);
    std::string path = d.upload_dir + "/" + name;
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 5) continue;
      log::info(fmt::format("[upload] could not create a file after {} attempt(s): {}", attempt, sys_error(errno)));
      return std::unexpected(plain(500, "failed to save file"));
    }
    ::close(fd);
    if (auto st = db::record_upload(q, name, user_id, purpose); !st) {
      if (::unlink(path.c_str()) != 0)
        log::info(fmt::format("[upload] could not remove {} after a failed provenance write: {}", str::quoted(name),
                              sys_error(errno)));
      if (attempt < 5) continue;
      log::info(fmt::format("[upload] recording provenance failed for {}: {}", str::quoted(name), st.error().message));
      return std::unexpected(plain(500, "failed to save file"));
    }
    // The whole file replaces the empty reservation in one step: exchanged with it (then the
    // reservation, now under the temporary name, goes), since ext4 starts writing a file
    // back at once, on the caller's thread, when it is renamed over another one.
    if (::renameat2(AT_FDCWD, tmp.path().c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      ::unlink(tmp.path().c_str());
    } else if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
      log::info(fmt::format("[upload] closing {} failed: {}", str::quoted(name), sys_error(errno)));
      if (::unlink(path.c_str()) != 0)
        log::info(fmt::format("[upload] could not remove {} during cleanup: {}", str::quoted(name), sys_error(errno)));
      if (auto st = db::release_upload_by_filename(q, name); !st)
        log::info(fmt::format("[upload] could not release provenance for {}: {}", str::quoted(name), st.error().message));
      return std::unexpected(plain(500, "failed to write file"));
    }
    tmp.moved();
    return name;
  }
  return std::unexpected(plain(500, "failed to save file"));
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
ThemeStep prepare_theme_background(const std::function<bool()>& cancelled, TempFile& tmp, const ReceivedFile& file,
                                   const std::string& mime, const std::vector<std::string>& blacklist,
                                   std::string& ext) {
  ThemeStep step;
  auto slot = media::admitDecode(media::kThemeReservation, std::chrono::seconds(30), cancelled);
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
void add_image_fields(boost::json::object& out, const std::function<bool()>& cancelled, const IntakeDeps& d, const std::string& name,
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
    media::DerivativeRequest req;
    req.dir = d.upload_dir;
    req.name = name;
    req.stem = stem;
    req.mime = mime;
    req.purpose = purpose;
    req.cancelled = cancelled;  // a client that left gives up its place in the decode queue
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

struct FileType {
  std::string mime, ext;
};

// Steps 10 to 12: the extension blacklist on the client's and the stored extension, the
// sniffed type, the sound board's audio rule.
Outcome<FileType> checkType(const std::vector<std::string>& blacklist, const Admission& a, const ReceivedFile& file) {
  std::string client_ext = str::lower(clientExtension(file.filename));
  if (!client_ext.empty() && isBlacklisted(blacklist, client_ext))
    return std::unexpected(plain(400, fmt::format("file type {} is not allowed", client_ext)));
  FileType t{sniffUploadType(file.head), sanitizeExt(client_ext)};
  if (t.ext.empty()) t.ext = imageExtByMime(t.mime);
  if (t.ext.empty()) t.ext = audioExtByMime(t.mime);
  if (t.ext.empty()) t.ext = ".bin";
  if (isBlacklisted(blacklist, t.ext)) return std::unexpected(plain(400, fmt::format("file type {} is not allowed", t.ext)));
  if (isSoundBoardContext(a.context) && !isAudioMime(t.mime) && !isSoundBoardExt(t.ext))
    return std::unexpected(plain(400, "only audio files are allowed for sound-board uploads (mp3, ogg, wav, webm)"));
  return t;
}

}  // namespace

Outcome<Admission> AdmitUpload(const IntakeDeps& d, const std::string& user_id, const std::string& context,
                               const std::string& channel_id, std::optional<uint64_t> declared) {
  if (auto st = config::make_dirs(d.upload_dir, 0755); !st) return std::unexpected(plain(500, "storage unavailable"));
  Admission a{.context = context, .purpose = resolveUploadPrefix(context), .channel_id = channel_id,
              .limit = uploadLimitFor(*d.db, context), .policy = std::nullopt, .cap = 0};
  if (!channel_id.empty() && a.purpose == "msg") {
    auto pol = channelPolicy(d, user_id, channel_id);
    if (!pol) return std::unexpected(pol.error());
    a.policy = std::move(*pol);
    int64_t estimate = declared && *declared > 65536 ? static_cast<int64_t>(*declared - 65536) : 1;
    if (auto fits = checkSpace(d, a, estimate); !fits) return std::unexpected(fits.error());
  }
  a.cap = a.policy ? static_cast<uint64_t>(a.policy->max_file_bytes) + 65536 : static_cast<uint64_t>(a.limit);
  return a;
}

Refusal TooLarge(const Admission& a) {
  if (a.policy) return spaceError(413, chat::fileTooLargeError(a.policy->max_file_bytes));
  return NoFile(a);
}

Refusal NoFile(const Admission& a) {
  return plain(400, fmt::format("no file provided or file too large (max {}MB)", a.limit / 1048576));
}

Outcome<boost::json::object> StoreUpload(const IntakeDeps& d, const std::string& user_id, const Admission& a,
                                         const ReceivedFile& file, TempFile& tmp,
                                         const std::function<bool()>& cancelled) {
  if (a.policy)
    if (auto fits = checkSpace(d, a, file.size); !fits) return std::unexpected(fits.error());
  auto blacklist = getFileBlacklist(*d.db);
  auto type = checkType(blacklist, a, file);
  if (!type) return std::unexpected(type.error());
  ThemeStep theme;
  if (a.context == "theme" && isImageMime(type->mime)) {
    theme = prepare_theme_background(cancelled, tmp, file, type->mime, blacklist, type->ext);
    if (theme.failed) return std::unexpected(plain(500, "failed to write file"));
  }
  auto name = store(d, user_id, tmp, a.purpose, sanitizeBaseName(file.filename), type->ext);
  if (!name) return std::unexpected(name.error());
  boost::json::object out;
  out["url"] = "/uploads/" + *name;
  // The client's name comes back as text: invalid bytes as U+FFFD, no NUL.
  std::string echoed = file.filename;
  std::erase(echoed, '\0');
  str::mend_utf8(echoed);
  out["filename"] = echoed;
  if (isImageMime(type->mime)) add_image_fields(out, cancelled, d, *name, type->mime, a.purpose, theme);
  return out;
}

}  // namespace qirova::uploads
