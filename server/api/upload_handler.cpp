/*
 * Takes an upload through fixed stages: identity, admission, declared length, receiving the form
 * into a temporary file, then storing it. Admission comes before any reading because it yields the
 * cap that both the length check and the form reader use. A stage that fails ends the request with
 * a single JSON refusal. Registration ties the route to an upload slot and a streamed body, and a
 * separate function empties the temporary directory.
 */
#include "api/upload_handler.h"

#include <boost/json/object.hpp>
#include <filesystem>
#include <fmt/format.h>

#include "api/form_intake.h"
#include "common/log.h"
#include "config/config.h"
#include "http/body_failure.h"
#include "http/body_cap.h"
#include "uploads/intake.h"
#include "http/upload_slots.h"

namespace qirova::api {
namespace {

namespace fs = std::filesystem;

void answerRefusal(http::Ctx& ctx, const uploads::Refusal& r) {
  boost::json::object o;
  o["error"] = r.message;
  if (r.space) {
    o["code"] = r.space->Code;
    o["details"] = r.space->Details;
  }
  ctx.json(r.status, o);
}

void handle_upload(http::Ctx& ctx, const UploadDeps& d) {
  if (ctx.user_id.empty()) return ctx.json(401, boost::json::object{{"error", "authentication required"}});
  uploads::IntakeDeps intake{.db = d.db, .upload_dir = d.upload_dir};
  std::optional<uint64_t> declared = DeclaredBodyLength(ctx);
  auto a = uploads::AdmitUpload(intake, ctx.user_id, ctx.query("context").value_or(""),
                                ctx.query("channel_id").value_or(""), declared);
  if (!a) return answerRefusal(ctx, a.error());
  // A declared length past the cap is refused before any body byte is read.
  if (declared && *declared > a->cap) return answerRefusal(ctx, uploads::TooLarge(*a));
  // Lives in this scope because ReceiveForm fills it and StoreUpload still needs it afterwards.
  TempFile tmp;
  auto received = ReceiveForm(ctx, tmp, d.tmp_dir, FormSpec{.body_cap = a->cap});
  if (!received) {
    // A request without a declared length skips the early check, so the cap can also be hit here,
    // with the same answer.
    if (received.error().code == kBodyTooLarge) return answerRefusal(ctx, uploads::TooLarge(*a));
    // The body reader's own failure is answered as what it is: the form was never whole.
    if (received.error().code == http::kBodyStalled)
      return answerRefusal(ctx, uploads::Refusal{408, "request body too slow: " + received.error().message, std::nullopt});
    if (received.error().code == http::kBodyUnreadable)
      return answerRefusal(
          ctx, uploads::Refusal{400, "request body could not be read: " + received.error().message, std::nullopt});
    if (received.error().code == kTempWrite) {
      log::info(fmt::format("[upload] writing the temporary file failed: {}", received.error().message));
      return answerRefusal(ctx, uploads::Refusal{500, "failed to write file", std::nullopt});
    }
    // Other form errors get the same answer as a whole form that has no file in it.
    return answerRefusal(ctx, uploads::NoFile(*a));
  }
  if (!received->file) return answerRefusal(ctx, uploads::NoFile(*a));
  auto out = uploads::StoreUpload(intake, ctx.user_id, *a, *received->file, tmp, ctx.client_gone);
  if (!out) return answerRefusal(ctx, out.error());
  ctx.json(200, *out);
}

}  // namespace

http::HandlerFn UploadHandler(UploadDeps deps) {
  // The handler keeps its own copy of the strings, but db stays a borrowed pointer and must
  // outlive the handler.
  return [d = std::move(deps)](http::Ctx& ctx) { handle_upload(ctx, d); };
}

void register_upload_routes(http::Group& signed_in, const UploadDeps& deps) {
  signed_in.post("/upload", http::UploadSlot(), UploadHandler(deps));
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
  // The loop also stops on a listing error, and only ec tells that apart from reaching the end.
  if (ec) return fail("list " + dir + ": " + ec.message());
  return {};
}

}  // namespace qirova::api
