// A member's capture sidecar: a native program that signs in with the member's own token,
// offers its screen stream for the voice room the member is in, and gets the answer back.
// Answers other than the SDP answer are short plain texts.
#include <boost/json.hpp>

#include "common/log.h"
#include "http/router.h"
#include "voice/manager.h"
#include "whip/routes.h"

namespace qirova::whip {
namespace json = boost::json;

namespace {

void plain(http::Ctx& ctx, int status, std::string_view body) {
  ctx.text(status, "text/plain; charset=utf-8", std::string(body));
}

json::value txt(std::string_view s) { return json::string(s); }

}  // namespace

http::HandlerFn SidecarScreenHandler(voice::Manager& m) {
  return [&m](http::Ctx& ctx) {
    const std::string channel(ctx.param("channel_id"));
    if (channel.empty()) return plain(ctx, 400, "missing channel_id");
    if (ctx.user_id.empty()) return plain(ctx, 401, "unauthorized");
    // Absent, or exactly the SDP type with no parameters.
    if (auto ct = ctx.req.headers.get("Content-Type"); ct && *ct != "application/sdp")
      return plain(ctx, 400, "Content-Type must be application/sdp");
    auto current = m.GetUserVoiceChannel(ctx.user_id);
    if (current != channel) {
      log::warn("Sidecar: user not in voice channel",
                {{"user", txt(ctx.user_id)}, {"channel", txt(channel)}, {"in", txt(current)}});
      return plain(ctx, 403, "not in voice channel");
    }
    if (ctx.req.body_overflow) {
      log::warn("Sidecar: failed to read body", {{"error", "body over 1 MiB"}});
      return plain(ctx, 400, "failed to read body");
    }
    auto r = m.HandleSidecarScreen(channel, ctx.user_id, ctx.req.body);
    if (!r) {
      log::warn("Sidecar: failed to handle offer", {{"error", txt(r.error().message)}});
      return plain(ctx, 500, "failed to create session: " + r.error().message);
    }
    log::info("Sidecar: session created",
              {{"id", txt(r->session_id)}, {"user", txt(ctx.user_id)}, {"channel", txt(channel)}});
    ctx.res.headers.set("Location", "/api/capture/screen/" + channel + "/" + r->session_id);
    ctx.text(201, "application/sdp", std::move(r->sdp));
  };
}

// Ends the caller's own sidecar wherever it runs; the path's ids are not compared.
http::HandlerFn SidecarScreenDeleteHandler(voice::Manager& m) {
  return [&m](http::Ctx& ctx) {
    const std::string session(ctx.param("session_id"));
    if (session.empty()) return plain(ctx, 400, "missing session_id");
    if (ctx.user_id.empty()) return plain(ctx, 401, "unauthorized");
    m.StopSidecarScreen(ctx.user_id);
    log::info("Sidecar: session deleted", {{"id", txt(session)}, {"user", txt(ctx.user_id)}});
    ctx.status_only(204);
  };
}

void register_capture_routes(http::Group& api, voice::Manager* m) {
  http::HandlerFn unavailable = [](http::Ctx& ctx) { answerVoiceUnavailable(ctx); };
  api.post("/capture/screen/:channel_id", m ? SidecarScreenHandler(*m) : unavailable);
  api.body("POST", "/capture/screen/:channel_id",
           http::BodySpec{.limit = kMaxOfferBytes, .mode = http::BodySpec::Mode::OverflowToHandler});
  api.del("/capture/screen/:channel_id/:session_id", m ? SidecarScreenDeleteHandler(*m) : unavailable);
}

}  // namespace qirova::whip
