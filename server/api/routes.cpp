// The route table, in registration order. Later areas add their register_*_routes
// calls at the marked places; a route takes the chain of its group as it stands
// when it is registered.
#include "api/routes.h"
#include "api/badges.h"
#include "chat/notifications.h"
#include "packs/routes.h"
#include "packs/shared.h"
#include "api/messages.h"
#include "api/notifications.h"
#include "api/banned_word_logs.h"
#include "api/notes.h"

#include "api/channel_group_members.h"
#include "api/channel_groups.h"
#include "api/channel_members.h"
#include "api/channel_reorder.h"
#include "api/channel_settings_routes.h"
#include "api/channel_storage.h"
#include "api/channels.h"
#include "api/csp_report.h"
#include "api/io_apps.h"
#include "api/page_routes.h"
#include "api/page_serving.h"

#include <boost/json.hpp>
#include "api/health.h"
#include "api/monument.h"
#include "api/permission_grants.h"
#include "api/permissions_registry.h"
#include "api/admin_routes.h"
#include "api/server_settings.h"
#include "api/server_status.h"
#include "api/turn_handler.h"
#include "api/user_groups.h"
#include "api/upload_handler.h"
#include "api/uploads_handler.h"
#include "api/user_handler.h"
#include "api/version.h"
#include "themes/admin.h"
#include "themes/fonts.h"
#include "themes/routes.h"
#include "auth/auth_handler.h"
#include "auth/email_handler.h"
#include "auth/password_handler.h"
#include "auth/middleware.h"
#include "auth/user_handler.h"
#include "forum/routes.h"
#include "hub/admin.h"
#include "hub/endpoint.h"
#include "config/build_info.h"
#include "ws/hub.h"
#include "http/embedfs.h"
#include "http/middleware.h"
#include "http/webclient.h"
#include "legal/handler.h"
#include "legal/middleware.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "ratelimit/ratelimit.h"
#include "telemetry/routes.h"
#include "update/routes.h"
#include "ws/side_routes.h"
#include "ws/upgrade.h"
#include "backup/routes.h"
#include "terminal/handler.h"
#include "config/dotenv.h"
#include "whip/routes.h"

namespace qirova::api {
namespace {

// Dereferences cfg without a test, so it may run only after register_signed_in_routes has found db
// and cfg set.
PageRouteDeps page_deps(const RouteDeps& deps) {
  return PageRouteDeps{.db = deps.db,
                       .pages_dir = deps.pages_dir.empty() ? deps.cfg->data_path("qiroPages") : deps.pages_dir,
                       .tmp_dir = deps.cfg->data_path("tmp"),
                       .upload_dir = deps.cfg->data_path("uploads"),
                       .views = deps.page_views};
}

// Both the signed-in channel page route and the page serving under the root group take their
// dependencies from here, so they read the same directory and work with the same ticket object.
// Each caller tests cfg before the call, since it is dereferenced here.
PageServeDeps page_serve_deps(const RouteDeps& deps, std::shared_ptr<const pages::PageTickets> t) {
  return PageServeDeps{.db = deps.db,
                       .pages_dir = deps.pages_dir.empty() ? deps.cfg->data_path("qiroPages") : deps.pages_dir,
                       .tickets = t,
                       .views = deps.page_views};
}

// What the directory card needs: the database, the build identity and the gateway's online users.
hub::CardSource hub_card_source(const RouteDeps& deps) {
  hub::CardSource src{.db = deps.db, .app_version = std::string(build::kVersion), .protocol = std::string(build::kProtocol)};
  // The lambda captures the hub pointer, not deps, so it stays usable after build_router returns
  // as long as the hub lives. Without a hub online_ids stays an empty function, which must not be
  // called untested.
  if (ws::Hub* h = deps.hub) src.online_ids = [h] { return h->GetOnlineUserIDs(); };
  return src;
}

// The backup area gets just the four locations it needs rather than the whole configuration. Three
// come from cfg; the dotenv path is a constant.
backup::RouteDeps BackupRouteDeps(const RouteDeps& deps) {
  return backup::RouteDeps{.db = deps.db,
                           .paths = {.data_dir = deps.cfg->data_dir,
                                     .db_path = deps.cfg->db_path,
                                     .dotenv_path = std::string(config::kDotEnvPath),
                                     .tls_key_path = deps.cfg->tls_key}};
}

// Global middleware, outermost first.
void use_global_middleware(http::Router& router, const RouteDeps& deps) {
  // The order decides what runs inside what: the request ID, local origin and ban steps and the
  // route handlers run within RecoveryMiddleware, while the access log sits outside it and so
  // still surrounds an answer that recovery makes.
  router.use(http::AccessLogMiddleware(deps.log_writer, deps.access_log_enabled));
  router.use(http::RecoveryMiddleware());
  router.use(http::RequestIDMiddleware());
  router.use(http::LocalOriginMiddleware());
  // The ban check needs the database, so a router built without one has no ban step at all. The
  // check comes in two halves, moved out separately: the middleware joins the normal chain, and
  // ready goes to the router as the guard for inline routes, such as /ping and /version, which are
  // registered with get_inline.
  if (deps.db) {
    auto bans = ratelimit::NewIPBanCheck(*deps.db);
    router.use(std::move(bans.middleware));
    router.add_inline_guard(std::move(bans.ready));
  }
}

// These routes hang off the root group, so their paths have no /api prefix and AuthMiddleware,
// which is added to the signed-in group alone, doesn't run for them. That is why the gateway
// handlers are given the signing secret themselves.
void register_root_routes(http::Group& root, const RouteDeps& deps) {
  root.get("/health", HealthHandler(deps.db));
  // The hub is passed by reference and the secret is read through cfg, so both pointers must be
  // set; if either is null, the gateway paths are not registered and fall to the fallback.
  if (deps.hub && deps.cfg) {
    root.get("/ws", ws::UpgradeHandler(deps.cfg->jwt_secret, *deps.hub));
    root.get("/ws/admin-monitor", ws::AdminMonitorHandler(deps.cfg->jwt_secret, *deps.hub));
  }
  if (deps.hub && deps.cfg) root.get("/ws/terminal", terminal::TerminalHandler(deps.cfg->jwt_secret, *deps.hub));
  // Only the database decides whether ingest is registered. The voice pointer is handed on as it
  // is, null included.
  if (deps.db) whip::register_ingest_routes(root, *deps.db, deps.voice);
}

// What the auth routes need; empty without a database and configuration.
auth::AuthDeps auth_deps(const RouteDeps& deps) {
  auth::AuthDeps ad;
  // The two users of this value, register_public_account_routes and register_signed_in_routes,
  // test the same two pointers and return early, so the empty AuthDeps never reaches a route.
  if (!deps.db || !deps.cfg) return ad;
  ad.db = deps.db;
  ad.cfg = deps.cfg;
  ad.mail = deps.mail;
  // Captures the database pointer by value, because deps belongs to the caller of build_router and
  // may be gone when a request arrives. The limit must not be negative: the cast to size_t would
  // turn -1 into the largest size_t value, which is no limit in practice.
  ad.ip_limit = [db = deps.db](std::string_view bucket, int limit, bool escalating) {
    return ratelimit::ipRateLimit(*db, std::string(bucket), size_t(limit), escalating);
  };
  ad.require_permission = [](std::string_view key) { return perm::RequirePermission(key); };
  return ad;
}

// /auth/*, /settings, /themes, /fonts, /registration-mode, /email-status.
void register_public_account_routes(http::Group& pub, const RouteDeps& deps, const auth::AuthDeps& ad) {
  // Without a database or configuration the whole account block is left out, while the routes in
  // register_public_routes that need neither, such as /ping and /csp-report, are still registered.
  if (!deps.db || !deps.cfg) return;
  auth::register_auth_routes(pub, ad);
  auth::register_email_public_routes(pub, ad);
  auth::register_password_public_routes(pub, ad);
  register_registration_mode_route(pub, *deps.db);
  // The public group has no sign-in step of its own, so the theme routes are handed OptionalAuth
  // as a middleware to place where they want to know the user.
  themes::register_public_theme_routes(pub, themes::Deps{.db = deps.db, .upload_dir = deps.cfg->data_path("uploads")},
                                       auth::OptionalAuth(*deps.db, deps.cfg->jwt_secret));
  themes::register_public_font_routes(pub, themes::FontDeps{.db = deps.db,
                                                            .upload_dir = deps.cfg->data_path("uploads"),
                                                            .tmp_dir = deps.cfg->data_path("tmp")});
  // ai_reload is left unset on purpose of the route: reading settings uses just db and jwt_secret
  // from this struct. The write route in register_member_routes is the one that passes the reload
  // on.
  if (deps.secrets)
    register_server_settings_read_route(pub, ServerSettingsDeps{.db = deps.db,
                                                                .jwt_secret = deps.cfg->jwt_secret,
                                                                .upload_dir = deps.cfg->data_path("uploads"),
                                                                .box = deps.secrets});
}

// Fails only when the embedded legal documents can't be opened; build_router then gives up, so a
// half-filled group is never served. For /hub the switch is tested before the database: a host
// with the link off gets the fixed 404 even without a database, and with the link on but no
// database there is no /hub route.
Status register_public_routes(http::Group& pub, const RouteDeps& deps, const auth::AuthDeps& ad) {
  pub.get_inline("/ping", PingHandler());
  register_public_account_routes(pub, deps, ad);
  // A router built without configuration still takes reports, under the relative directory "data".
  // register_served_files falls back to "data/uploads", so the two defaults must stay in step.
  std::string data_dir = deps.cfg ? deps.cfg->data_dir : std::string("data");
  pub.post("/csp-report", CSPReportHandler(data_dir));
  // /legal/versions, /legal/embed/:doc/:lang, /io-apps..., /io-app-assets/:appId/*filepath join here.
  auto legal_docs = legal::EmbeddedFS();
  if (!legal_docs) return fail(std::string(kErrSubFS), legal_docs.error().message);
  legal::register_legal_public_routes(pub, *legal_docs);
  if (deps.io_apps) register_io_app_public_routes(pub, *deps.io_apps);
  pub.get_inline("/version", GetVersionHandler());
  // /api/hub: the directory endpoint, or a fixed 404 when the host switched the link off.
  if (deps.cfg && deps.cfg->hub_disabled) pub.get_inline("/hub", hub::HubDisabledHandler());
  else if (deps.db) hub::Register(pub, hub_card_source(deps), false);
  return {};
}

// Signed-in routes, first part: channels and what lives in them, uploads, settings,
// themes, the account's own routes and messages.
void register_member_routes(http::Group& signed_in, const RouteDeps& deps, const auth::AuthDeps& ad) {
  // From here to the end of the second part db and cfg are dereferenced untested.
  // register_signed_in_routes returns before calling either part when one of them is null, so a
  // new caller would have to make the same test.
  auth::register_user_routes(signed_in, *deps.db);
  register_channel_routes(
      signed_in,
      ChannelRouteDeps{.db = deps.db,
                       .upload_dir = deps.cfg->data_path("uploads"),
                       .notify_settings_change = channels::IOSettingsNotifier(deps.io_apps)});
  signed_in.get("/channels/:id/monument", GetMonumentHandler(*deps.db));
  register_channel_settings_routes(signed_in, *deps.db);
  register_channel_member_routes(signed_in, *deps.db);
  register_note_routes(signed_in, *deps.db);
  register_channel_reorder_route(signed_in, *deps.db);
  register_channel_group_routes(signed_in, *deps.db);
  register_channel_group_member_routes(signed_in, *deps.db);
  register_channel_storage_routes(signed_in, *deps.db, deps.cfg->data_path("uploads"));
  // The cache belongs to the hub, so without a hub the forum routes are registered with a null
  // cache. The forum administration routes in the second part leave that member at its default.
  forum::register_forum_routes(signed_in, forum::RouteDeps{.db = deps.db,
                                                           .upload_dir = deps.cfg->data_path("uploads"),
                                                           .cache = deps.hub ? deps.hub->Cache() : nullptr});
  // /channels/reorder ... /channel-groups/:id/members/:user_id join here.
  register_upload_routes(signed_in, UploadDeps{.db = deps.db,
                                               .upload_dir = deps.cfg->data_path("uploads"),
                                               .tmp_dir = deps.cfg->data_path("tmp")});
  // The same condition as for the read route, so GET and PUT /settings exist together or not at
  // all. This copy carries ai_reload, because a write may have to trigger it.
  if (deps.secrets)
    register_server_settings_write_route(signed_in, ServerSettingsDeps{.db = deps.db,
                                                                       .jwt_secret = deps.cfg->jwt_secret,
                                                                       .upload_dir = deps.cfg->data_path("uploads"),
                                                                       .box = deps.secrets,
                                                                       .ai_reload = deps.ai_reload});
  // The counterpart of the public theme and font routes: these are registered on the signed-in
  // group, so AuthMiddleware and the consent gate run before them.
  themes::register_personal_theme_routes(
      signed_in, themes::Deps{.db = deps.db, .upload_dir = deps.cfg->data_path("uploads")});
  themes::register_theme_admin_routes(
      signed_in, themes::Deps{.db = deps.db, .upload_dir = deps.cfg->data_path("uploads")});
  themes::register_font_admin_routes(signed_in, themes::FontDeps{.db = deps.db,
                                                                 .upload_dir = deps.cfg->data_path("uploads"),
                                                                 .tmp_dir = deps.cfg->data_path("tmp")});
  auth::register_me_route(signed_in, *deps.db);
  // Takes the AuthDeps that build_router made once for the public account routes too, so both
  // sides share the same mail object, rate limiter and permission check.
  auth::register_my_verification_route(signed_in, ad);
  auth::register_password_change_route(signed_in, ad);
  register_user_change_routes(signed_in, UserRouteDeps{.db = deps.db,
                                                       .upload_dir = deps.cfg->data_path("uploads"),
                                                       .mail = deps.mail});
  auth::register_email_admin_routes(signed_in, ad);
  register_message_routes(signed_in, *deps.db);
  register_notification_routes(signed_in, *deps.db);
}

// Signed-in routes, second part: administration, permissions, apps, pages, voice and packs.
void register_admin_and_extra_routes(http::Group& signed_in, const RouteDeps& deps,
                                     const std::shared_ptr<const pages::PageTickets>& page_tickets) {
  register_banned_word_log_routes(signed_in, *deps.db);
  // Handlers run from left to right, so the permission check has to stand before
  // GetServerStatusHandler to be able to stop the request.
  signed_in.get("/server-status", perm::RequirePermission(perm::kManageSecurity), GetServerStatusHandler());
  register_admin_routes(signed_in, *deps.db);
  register_ban_routes(signed_in, *deps.db);
  register_admin_stats_routes(signed_in, *deps.db, deps.cfg->data_dir);
  backup::register_backup_routes(signed_in, BackupRouteDeps(deps));
  register_admin_log_routes(signed_in, *deps.db, deps.cfg->data_dir);
  forum::register_forum_admin_routes(signed_in, forum::RouteDeps{.db = deps.db, .upload_dir = deps.cfg->data_path("uploads")});
  // /admin/* of administration, AI administration and self-update, /notifications, bans and badges join here.
  update::register_update_routes(signed_in, *deps.db);
  // Builds a whole CardSource to take one member from it, so that the administration routes and
  // the public directory card ask for online users in the same way. Without a hub the function
  // passed here is empty.
  hub::register_hub_admin_routes(signed_in, hub::AdminDeps{.db = deps.db,
                                                           .online_ids = hub_card_source(deps).online_ids,
                                                           .upload_dir = deps.cfg->data_path("uploads")});
  telemetry::register_telemetry_routes(signed_in, *deps.db);
  signed_in.get("/permissions/registry", ListPermissionRegistryHandler());
  register_permission_grant_routes(signed_in, *deps.db);
  register_user_group_routes(signed_in, *deps.db);
  register_user_group_binding_routes(signed_in, *deps.db);
  if (deps.io_apps) register_io_app_admin_routes(signed_in, *deps.io_apps, *deps.db, deps.cfg->data_path("tmp"));
  register_page_admin_routes(signed_in, page_deps(deps));
  // Receives the same PageTickets object as register_page_serving does in register_served_files.
  // Giving either side an object made from another secret would leave the two working with
  // different keys.
  register_channel_page_route(signed_in, page_serve_deps(deps, page_tickets));
  register_terminal_routes(signed_in, *deps.db);
  // env_override tells the routes that the configuration names a TURN server: an empty turn_url
  // gives false, any other text gives true. The relay and the secret box may be null here, and the
  // routes are registered all the same.
  register_turn_routes(signed_in, TurnRouteDeps{.db = deps.db,
                                                .box = deps.secrets,
                                                .relay = deps.turn,
                                                .env_override = !deps.cfg->turn_url.empty(),
                                                .ice_servers = deps.ice_servers,
                                                .stun_server = deps.stun_server});
  register_badge_routes(signed_in, BadgeRouteDeps{.db = deps.db, .upload_dir = deps.cfg->data_path("uploads")});
  packs::register_sticker_routes(signed_in, packs::RouteDeps{.db = deps.db, .upload_dir = deps.cfg->data_path("uploads")});
  packs::register_sound_routes(signed_in, packs::RouteDeps{.db = deps.db, .upload_dir = deps.cfg->data_path("uploads")});
  packs::register_pack_admin_routes(signed_in, packs::RouteDeps{.db = deps.db, .upload_dir = deps.cfg->data_path("uploads")});
  // Not a route but a setting of the packs namespace, made while the table is built; another
  // build_router call sets it again. The lambda keeps the bare database pointer, so the database
  // must outlive the last notice sent through it.
  packs::SetOwnerNotifier([db = deps.db](const std::string& user, const std::string& type, const std::string& title,
                                         const std::string& body) {
    return chat::NotifyUser(*db, user, type, title, body, {});
  });
  if (deps.ai) register_ai_admin_routes(signed_in, *deps.ai);
  whip::register_publisher_routes(signed_in, *deps.db);
  // Registered without testing deps.voice, unlike the optional areas above, which are left out
  // when their object is unset.
  whip::register_capture_routes(signed_in, deps.voice);
  // /permissions/grants, /user-groups, /channels/:id/user-groups, /channel-groups/:id/user-groups,
  // voice, /io-apps and /capture/screen join here.
}

// Account routes (AuthMiddleware + AccountGate), then Gate and the signed-in routes in
// table order. A route that needs a permission key names it with perm::RequirePermission
// before its handler; the others check what they need themselves.
void register_signed_in_routes(http::Router& router, const RouteDeps& deps, const auth::AuthDeps& ad,
                               const std::shared_ptr<const pages::PageTickets>& page_tickets) {
  if (!deps.db || !deps.cfg) return;
  // A second group with the prefix /api, separate from the public one. Middleware added here
  // therefore leaves the public routes alone, although the paths share a prefix.
  http::Group signed_in = router.group("/api");
  signed_in.use(auth::AuthMiddleware(deps.cfg->jwt_secret));
  // Must stay between the two use calls. Registered here, the legal account routes run behind
  // AuthMiddleware alone; moved below the Gate, they would themselves require the consent that
  // Gate asks for. By contrast, /permissions/registry, registered later, passes AuthMiddleware and
  // then Gate.
  legal::register_legal_account_routes(signed_in, *deps.db);
  signed_in.use(legal::Gate(*deps.db));
  register_member_routes(signed_in, deps, ad);
  register_admin_and_extra_routes(signed_in, deps, page_tickets);
  // Comes after Gate was added, so these routes do require it, unlike the legal account routes
  // above.
  legal::register_eula_routes(signed_in, *deps.db);
}

// Files are served from the root group, outside /api and its AuthMiddleware. Uploads are
// registered in every case; app assets need the app manager, and pages need both database and
// configuration.
void register_served_files(http::Group& root, const RouteDeps& deps,
                           const std::shared_ptr<const pages::PageTickets>& page_tickets) {
  register_upload_serving(root, deps.cfg ? deps.cfg->data_path("uploads") : std::string("data/uploads"));
  if (deps.io_apps) register_io_app_asset_routes(root, *deps.io_apps);
  if (deps.db && deps.cfg) register_page_serving(root, page_serve_deps(deps, page_tickets));
}

// Opens the embedded client while the router is being built, so a missing frontend_dist stops
// start-up instead of failing on the first request. The error code is the one used for the legal
// documents; the message holds the cause that tells them apart.
Status set_web_client_fallback(http::Router& router) {
  auto web = http::FileSet::all().sub("frontend_dist");
  if (!web) return fail(std::string(kErrSubFS), web.error().message);
  // App files are never answered by the web client: paths under /io-app-assets that no
  // route takes get a bare 404 with the app headers. Everything here is in memory (the
  // embedded client), so the fallback runs on the I/O thread.
  router.set_fallback([client = http::WebClientFallback(*web)](http::Ctx& ctx) {
    std::string_view p = ctx.req.path;
    // The bare path and the prefix with its slash are tested apart so that only whole path
    // segments match: /io-app-assets and /io-app-assets/a/b.js end here, while /io-app-assets2
    // goes on to the web client.
    if (p == "/io-app-assets" || p.starts_with("/io-app-assets/")) {
      // The headers have to be set before status_only, which gives the answer.
      setAppAssetHeaders(ctx);
      return ctx.status_only(404);
    }
    // Nor pages: every answer under /p/ carries the page headers.
    if (p == "/p" || p.starts_with("/p/")) {
      // The same segment rule applies here: /p and /p/x get the page headers and a 404, while
      // /profile is left to the web client.
      setPageHeaders(ctx);
      return ctx.status_only(404);
    }
    client(ctx);
  }, /*memory_only=*/true);
  return {};
}

}  // namespace

// Builds the table in a fixed order: proxies, global middleware, root, public, signed-in and file
// routes, fallback, then the check. A failing step returns at once and the unique_ptr frees the
// unfinished router. Handlers keep pointers taken from deps, so the objects behind them must
// outlive the router.
Result<std::unique_ptr<http::Router>> build_router(const RouteDeps& deps) {
  auto router = std::make_unique<http::Router>();
  // The page-ticket key, derived once from the signing secret.
  std::shared_ptr<const pages::PageTickets> page_tickets;
  // Stays null without configuration. That is harmless because both functions that receive it test
  // cfg before they use it.
  if (deps.cfg) page_tickets = std::make_shared<const pages::PageTickets>(deps.cfg->jwt_secret);
  if (deps.cfg) {
    if (auto st = router->set_trusted_proxies(deps.cfg->trusted_proxies); !st)
      return fail(std::string(kErrTrustedProxies), st.error().message);
  }
  // Has to come before the first route is registered, since a route takes the chain as it stands
  // at that moment.
  use_global_middleware(*router, deps);
  http::Group root = router->group();
  register_root_routes(root, deps);
  http::Group pub = router->group("/api");
  const auth::AuthDeps ad = auth_deps(deps);
  // The error is passed on unchanged because the callee has already set its code. The proxy and
  // route table steps instead wrap theirs with fail, which adds the start-up message as the code.
  if (auto st = register_public_routes(pub, deps, ad); !st) return std::unexpected(st.error());
  register_signed_in_routes(*router, deps, ad, page_tickets);
  register_served_files(root, deps, page_tickets);
  if (auto st = set_web_client_fallback(*router); !st) return std::unexpected(st.error());
  // Runs last so that it sees the complete table, and an invalid one is reported before the router
  // is handed out.
  if (auto st = router->check(); !st) return fail(std::string(kErrRouteTable), st.error().message);
  return router;
}

}  // namespace qirova::api
