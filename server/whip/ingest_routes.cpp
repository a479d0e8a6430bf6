// POST /whip/:channel_id (an ingest client's offer) and DELETE /whip/:channel_id/:session_id
// (the end of its push). Answers other than the SDP answer are short plain texts, and every
// answer carries the cross-origin headers, since ingest clients send a bearer token, never a
// cookie.
#include "whip/ingest_routes.h"

#include <boost/json.hpp>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/log.h"
#include "db/channel_settings.h"
#include "db/record.h"
#include "db/schema_channels.h"
#include "http/router.h"
#include "voice/manager.h"
#include "whip/routes.h"

namespace qirova::whip {
namespace json = boost::json;

namespace {

// The text for a token refused at admission, at the recheck after set-up and on DELETE.
constexpr std::string_view kInvalidToken = "Invalid WHIP token";
// A channel that does not exist and one that is not a voice channel get this same text.
constexpr std::string_view kNotAvailable = "WHIP streaming is not available for this channel";

void plain(http::Ctx& ctx, int status, std::string_view body) {
  ctx.text(status, "text/plain; charset=utf-8", std::string(body));
}

// Only sets headers and sends nothing, so the handlers call it ahead of their checks and later
// refusals carry the headers too. expose_location lets a browser script read Location, which
// cross-origin rules otherwise hide from it.
void cors(http::Ctx& ctx, std::string_view methods, bool expose_location) {
  auto& h = ctx.res.headers;
  h.set("Access-Control-Allow-Origin", "*");
  h.set("Access-Control-Allow-Methods", methods);
  h.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
  if (expose_location) h.set("Access-Control-Expose-Headers", "Location");
}

json::value txt(std::string_view s) { return json::string(s); }

// The refusals before the offer is read, in their order; false when answered.
bool admitted(http::Ctx& ctx, db::Db& db, const std::string& channel) {
  // Only the exact text "true" switches ingest on. This check comes first, so a switched-off
  // channel answers 403 whatever token was sent.
  if (db::GetChannelSettingOrDefault(db, channel, "whip_enabled") != "true") {
    log::warn("WHIP: rejected - whip_enabled is false for channel", {{"channel", txt(channel)}});
    plain(ctx, 403, "WHIP streaming is disabled for this channel");
    return false;
  }
  // Checked before the channel is read, so a caller with a wrong token gets 401 and not the 404
  // that would tell what kind of channel this is.
  if (!whipTokenOK(db, channel, ctx.req.headers.get_or("Authorization"))) {
    log::warn("WHIP: rejected - invalid token for channel", {{"channel", txt(channel)}});
    plain(ctx, 401, kInvalidToken);
    return false;
  }
  // Two layers: an empty Result is a failed read (500), a false value inside it is a channel that
  // cannot take a push (404).
  auto voice = isVoiceChannel(db, channel);
  if (!voice) {
    log::error("WHIP: channel read failed", {{"channel", txt(channel)}, {"error", txt(voice.error().message)}});
    plain(ctx, 500, "failed to check channel");
    return false;
  }
  if (!*voice) {
    log::warn("WHIP: rejected - channel is not a voice channel", {{"channel", txt(channel)}});
    plain(ctx, 404, kNotAvailable);
    return false;
  }
  // A prefix test, so "application/sdp; charset=utf-8" passes; the capture route, by contrast,
  // accepts only the bare type.
  if (!ctx.req.headers.get_or("Content-Type").starts_with("application/sdp")) {
    plain(ctx, 400, "Content-Type must be application/sdp");
    return false;
  }
  if (ctx.req.body_overflow) {
    log::warn("WHIP: failed to read body", {{"error", "body over 1 MiB"}});
    plain(ctx, 400, "failed to read body");
    return false;
  }
  return true;
}

// A token change or a switch-off may have run while the push was built and found nothing to
// stop yet; false when the push was stopped and the request answered.
bool stillAdmitted(http::Ctx& ctx, db::Db& db, voice::Manager& m, const std::string& channel,
                   const std::string& session) {
  // Reads the database afresh, since what admitted() saw may have changed while the connection was
  // set up. The content type and the body belong to the request and need no second look.
  auto voice = isVoiceChannel(db, channel);
  if (!voice || !*voice) {
    log::warn("WHIP: channel unavailable after admission; stopping session",
              {{"channel", txt(channel)}, {"voice", voice && *voice}, {"error", txt(voice ? "" : voice.error().message)},
               {"session", txt(session)}});
    m.StopWHIPForChannel(channel, session);
    // voice is tested as a Result here: a read that worked but found no voice channel gives 404, a
    // failed read 500.
    plain(ctx, voice ? 404 : 500, voice ? kNotAvailable : "failed to check channel");
    return false;
  }
  // Both causes share one answer: a switch-off noticed here gives 401, where admitted() gives 403
  // for the same setting.
  if (db::GetChannelSettingOrDefault(db, channel, "whip_enabled") != "true" ||
      !whipTokenOK(db, channel, ctx.req.headers.get_or("Authorization"))) {
    log::warn("WHIP: access to channel was revoked during the push; stopping session",
              {{"channel", txt(channel)}, {"session", txt(session)}});
    m.StopWHIPForChannel(channel, session);
    plain(ctx, 401, kInvalidToken);
    return false;
  }
  return true;
}

}  // namespace

bool whipTokenOK(db::Db& db, std::string_view channel_id, std::string_view authorization) {
  std::string stored(str::trim(db::GetChannelSettingOrDefault(db, channel_id, "whip_token")));
  // Tested after the trim, so a token of blanks counts as unset. Refusing here keeps a channel
  // without a token from matching a header that carries none.
  if (stored.empty()) {
    log::warn("WHIP: channel has no whip_token set; refusing every request until one is set",
              {{"channel", txt(channel_id)}});
    return false;
  }
  // Case and the one space count: with "abc" stored, "Bearer abc" matches, while "bearer abc" is
  // refused. Only the stored side is trimmed.
  constexpr std::string_view kBearer = "Bearer ";
  std::string_view presented = authorization.starts_with(kBearer) ? authorization.substr(kBearer.size()) : "";
  return crypto::equal_ct(stored, presented);
}

Result<bool> isVoiceChannel(db::Db& db, std::string_view channel_id) {
  auto c = db::find<db::Channel>(db, std::string(channel_id));
  if (!c) return std::unexpected(c.error());
  // find gives an optional row inside the Result; testing *c first keeps an absent channel from
  // being dereferenced.
  return *c && (*c)->type == "voice";
}

// Takes one push from offer to answer: admit, reserve the channel, build the connection, check
// access again, then send the SDP. A failed build gives the reservation back, and a failed recheck
// stops the session that was built. The db and manager are held by reference and must outlive the
// handler.
http::HandlerFn WHIPHandler(db::Db& db, voice::Manager& m) {
  return [&db, &m](http::Ctx& ctx) {
    const std::string channel(ctx.param("channel_id"));
    if (channel.empty()) return plain(ctx, 400, "missing channel_id");
    cors(ctx, "OPTIONS, POST, DELETE", true);
    // A browser's preflight carries no token, so it has to be answered before the token check.
    if (ctx.req.method == "OPTIONS") return ctx.status_only(204);
    if (!admitted(ctx, db, channel)) return;
    const std::string publisher = voice::WHIPPublisherID(channel);
    const std::string display = db::GetChannelSettingOrDefault(db, channel, "whip_display_name");
    // Reserving before the connection is built makes the second of two overlapping offers fail
    // with 409 early. The returned id names this push in every later call.
    auto session = m.TryReserveWHIP(channel, publisher, display);
    if (!session) {
      log::warn("WHIP: rejected - already active for channel", {{"channel", txt(channel)}});
      return plain(ctx, 409, "Another WHIP session is already active for this channel");
    }
    auto r = m.HandleWHIP(channel, publisher, *session, ctx.req.body);
    if (!r) {
      // Only this push's reservation can be given back: a newer one is never touched.
      m.ReleaseWHIPReservation(channel, publisher, *session);
      // A stop that arrived during set-up is a revocation, not a server failure, so it answers 401
      // instead of 500. The reservation has been released in both cases.
      if (voice::IsWHIPStoppedDuringSetup(r.error())) {
        log::warn("WHIP: push to channel was stopped during setup", {{"channel", txt(channel)}});
        return plain(ctx, 401, "WHIP access was revoked during the push");
      }
      log::warn("WHIP: failed to handle offer", {{"error", txt(r.error().message)}});
      return plain(ctx, 500, "failed to create session");
    }
    // Has to follow HandleWHIP: a revocation made before this point shows up in the recheck, and a
    // later one finds a session to stop.
    if (!stillAdmitted(ctx, db, m, channel, r->session_id)) return;
    log::info("WHIP: session created",
              {{"id", txt(r->session_id)}, {"user", txt(publisher)}, {"channel", txt(channel)}});
    // The same path shape the DELETE route takes, so the client can end its push by sending DELETE
    // to this Location.
    ctx.res.headers.set("Location", "/whip/" + channel + "/" + r->session_id);
    ctx.text(201, "application/sdp", std::move(r->sdp));
  };
}

http::HandlerFn WHIPDeleteHandler(db::Db& db, voice::Manager& m) {
  return [&db, &m](http::Ctx& ctx) {
    const std::string channel(ctx.param("channel_id"));
    const std::string session(ctx.param("session_id"));
    if (session.empty()) return plain(ctx, 400, "missing session_id");
    cors(ctx, "OPTIONS, DELETE", false);
    if (ctx.req.method == "OPTIONS") return ctx.status_only(204);
    // Ingest need not be on: a push can be ended after it was switched off.
    if (!whipTokenOK(db, channel, ctx.req.headers.get_or("Authorization"))) {
      log::warn("WHIP: delete rejected - invalid token for channel", {{"channel", txt(channel)}});
      return plain(ctx, 401, kInvalidToken);
    }
    // The channel goes along with the session because the token was checked for that channel only:
    // it must not end a push on another one. The answer is 204 either way, so a repeated DELETE
    // succeeds too and only the log differs.
    if (m.StopWHIPForChannel(channel, session))
      log::info("WHIP: session deleted", {{"id", txt(session)}});
    else
      log::info("WHIP: delete ignored - session is not on channel", {{"id", txt(session)}, {"channel", txt(channel)}});
    ctx.status_only(204);
  };
}

// Also the capture routes' answer when there is no voice manager.
void answerVoiceUnavailable(http::Ctx& ctx) {
  ctx.error(503, "VOICE_UNAVAILABLE", "Voice is unavailable on this server");
}

void register_ingest_routes(http::Group& root, db::Db& db, voice::Manager* m) {
  // Without voice the paths still belong to ingest: a client gets a refusal it can read
  // (cross-origin headers included), never the web client's page.
  auto unavailable = [](std::string_view methods, bool expose_location) -> http::HandlerFn {
    // The captured view points at a string literal passed below, so it stays valid for the
    // handler's whole life.
    return [methods, expose_location](http::Ctx& ctx) {
      cors(ctx, methods, expose_location);
      answerVoiceUnavailable(ctx);
    };
  };
  auto post = m ? WHIPHandler(db, *m) : unavailable("OPTIONS, POST, DELETE", true);
  root.post("/whip/:channel_id", post);
  // OPTIONS shares the POST handler, which answers the preflight itself.
  root.options("/whip/:channel_id", post);
  // Past the limit the handler runs without the body and refuses it itself.
  root.body("POST", "/whip/:channel_id",
            http::BodySpec{.limit = kMaxOfferBytes, .mode = http::BodySpec::Mode::OverflowToHandler});
  auto del = m ? WHIPDeleteHandler(db, *m) : unavailable("OPTIONS, DELETE", false);
  root.del("/whip/:channel_id/:session_id", del);
  root.options("/whip/:channel_id/:session_id", del);
}

}  // namespace qirova::whip
