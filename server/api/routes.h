#pragma once
// The route table: the router with its global middleware, every route in table order,
// and the web-client fallback. Each area contributes a registration function
// (register_<area>_routes(http::Group&, deps...)) that build_router calls in order.
#include <functional>
#include <memory>

#include "common/log.h"
#include "common/result.h"
#include "config/config.h"
#include "db/sqlite.h"
#include "api/ai_admin.h"
#include "http/router.h"
#include "rtc/engine.h"

namespace qirova::ws {
class Hub;
}

namespace qirova::io {
class Manager;
}

namespace qirova::pages {
class PageViewBuffer;
}
namespace qirova::turn {
class TURNServer;
}

namespace qirova::voice {
class Manager;
}

namespace qirova::auth {
class Mail;
}
namespace qirova::config {
class SecretBox;
}

namespace qirova::api {

// Everything the route factories capture. Areas add their long-lived objects here
// (as pointers owned by start-up) when their routes arrive.
struct RouteDeps {
  const config::Config* cfg = nullptr;
  db::Db* db = nullptr;
  // Access-log destination (null: the process log writer) and the HTTP-request log switch (null: on).
  std::shared_ptr<log::Writer> log_writer;
  std::function<bool()> access_log_enabled;
  ws::Hub* hub = nullptr;  // the gateway hub; /ws is served when set
  auth::Mail* mail = nullptr;  // mail settings and queue; unset: no provider
  config::SecretBox* secrets = nullptr;  // seals secrets at rest; unset: the settings routes are not served
  io::Manager* io_apps = nullptr;  // the app catalogue; unset: no app routes
  std::string pages_dir;                       // resolved <data>/qiroPages; empty: <data>/qiroPages
  pages::PageViewBuffer* page_views = nullptr;  // page views; unset: not counted
  turn::TURNServer* turn = nullptr;  // the built-in relay; unset: /ice-config only, no /admin/turn
  voice::Manager* voice = nullptr;   // the voice rooms; unset: ingest and capture answer 503
  std::vector<rtc::IceServer> ice_servers;  // STUN_SERVER and TURN_URL entries for /ice-config
  std::string stun_server;                  // STUN_SERVER, asked by the public-address detection
  // The assistant's functions for its administration routes; unset: those routes are not served.
  std::optional<AIAdminDeps> ai;
  std::function<void()> ai_reload;  // the assistant's reload after an `ai_` setting was saved
};

// Fatal start-up messages; a failed build_router/HttpFrame::serve carries one of them
// as Error::code and the cause as Error::message.
inline constexpr std::string_view kErrTrustedProxies = "SetTrustedProxies failed";
inline constexpr std::string_view kErrSubFS = "failed to create sub filesystem";
inline constexpr std::string_view kErrServerFailed = "server failed";
inline constexpr std::string_view kErrRouteTable = "route table invalid";

Result<std::unique_ptr<http::Router>> build_router(const RouteDeps& deps);

}  // namespace qirova::api
