#pragma once
// The one ordered start-up routine, the wait for a stop signal and the shutdown.
// Every long-lived object is created in startup.cpp, kept in App, and handed to its
// users from there.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "common/threads.h"
#include "common/timeutil.h"
#include "config/config.h"
#include "config/secret.h"
#include "db/settings_cache.h"
#include "db/sqlite.h"
#include "db/start_checks.h"
#include "io/manager.h"
#include "pages/views.h"
#include "voice/manager.h"
#include "voice/media_port.h"

namespace qirova {

namespace api {
class HttpFrame;
}
namespace admin {
class TURNReloader;
}
namespace turn {
class TURNServer;
}
namespace ai {
class ServiceHolder;
}
namespace auth {
class Mail;
}
namespace config {
class SecretBox;
}
namespace email {
class MailQueue;
}
namespace cache {
class MessageCache;
}
namespace ws {
class Hub;
}
namespace telemetry {
class StatsBuffer;
class Sender;
}
namespace worker {
class DBWorker;
class RetentionJob;
class AttachmentBackfillJob;
}

// What start-up has built so far; later steps and shutdown read it.
struct App {
  std::shared_ptr<const config::Config> cfg;
  std::string previous_secret;  // the signing secret before a rotation at this start
  bool secret_rotated = false;
  std::shared_ptr<log::Writer> log_writer;
  std::string upload_dir;  // <data dir>/uploads
  std::string pages_dir;   // <data dir>/qiroPages
  std::unique_ptr<pages::PageViewBuffer> page_views;  // step 15
  std::unique_ptr<db::Db> db;  // the one database connection, kept until the process ends
  std::unique_ptr<db::BackgroundQuickCheck> db_check;  // only while a long check goes on after the start
  // What opening the database needs, known once the signing secret is settled (step 4).
  struct DatabaseOpening {
    std::string path;
    std::string owner_username;
    std::string secret;
    std::string previous_secret;
    bool secret_rotated = false;
  };
  // For an existing database, the main thread runs step 14's longest part right after step 4:
  // the start's quick_check and, unless it found damage, the opening and migration on the same
  // connection. Step 14 takes the result and writes the records it made, held until then.
  struct EarlyDatabase {
    bool ran = false;
    db::QuickCheck check;
    std::optional<Result<std::unique_ptr<db::Db>>> opened;  // none when the check found damage
    std::vector<std::string> records;
  };
  // Meanwhile the helper, a thread from before main(), runs steps 5-13 and the parts of steps 31,
  // 34 and 45 that need no database. It is handed that work after step 4 (none on a first start,
  // when the main thread runs those steps itself); step 14 waits for it.
  Aside<void> beside;
  // Declared after the helper so that it goes first: an App unwound before step 4 breaks the
  // promise, which ends the helper's wait, and only then joins it.
  std::promise<std::function<void()>> beside_work;
  // The crypto library's set-up, then the system's media types, on a thread of their own from
  // before main() (see start_set_ups).
  Aside<void> set_ups;
  // Step 34's app manager, made by the helper while an existing database is opened (it needs the
  // data directory alone); step 34 takes it and writes its held records.
  struct EarlyAppManager {
    Result<std::unique_ptr<io::Manager>> made;
    std::vector<std::string> records;
  };
  std::optional<EarlyAppManager> early_app_manager;
  // Where the signing secret came from (step 5), taken before step 45: its fingerprint waits
  // for the crypto library's set-up, which runs beside the steps before.
  Aside<config::SecretOrigin> secret_origin;
  std::unique_ptr<db::SettingsCache> settings_cache;  // over db; declared after it, so it goes first
  std::unique_ptr<config::SecretBox> secrets;   // seals secrets at rest (data/secret.key)
  std::unique_ptr<email::MailQueue> mail_queue;  // sends account mails off the request threads
  std::unique_ptr<auth::Mail> mail;              // mail settings, senders and the queue hand-over
  std::shared_ptr<api::HttpFrame> http;  // router, worker pool and the main HTTP server
  // Step 45's part that needs no database, done by the helper while the database is opened.
  std::unique_ptr<api::HttpFrame> http_prepared;
  std::unique_ptr<worker::DBWorker> db_worker;     // the single database writer (step 26)
  std::unique_ptr<cache::MessageCache> msg_cache;  // recent channel history (step 27)
  std::unique_ptr<worker::RetentionJob> retention;  // history limits (step 28)
  std::unique_ptr<worker::AttachmentBackfillJob> backfill;  // older image attachments completed (step 29)
  // Step 31's media port, opened by the helper while an existing database is opened (it needs
  // the environment alone); step 31 announces the configured public address on it, or reports why
  // there is none.
  struct EarlyMediaPort {
    Result<uint16_t> port;
    Result<std::unique_ptr<voice::MediaPort>> opened;
  };
  std::optional<EarlyMediaPort> early_media_port;
  // The voice media port (step 31); null when it could not be opened (voice unavailable).
  std::unique_ptr<voice::MediaPort> media_port;
  // The voice manager over that port (step 31); null when voice is unavailable.
  std::unique_ptr<voice::Manager> voice;
  // The built-in TURN relay (steps 32-33): always made; runs when switched on.
  std::unique_ptr<turn::TURNServer> turn;
  std::shared_ptr<admin::TURNReloader> turn_reloader;
  std::unique_ptr<telemetry::StatsBuffer> stats;  // the long-term records (step 20)
  time::TimePoint started_at{};                    // process start time for the usage report (step 18)
  std::unique_ptr<telemetry::Sender> telemetry;    // the opt-in usage report (step 19)
  std::unique_ptr<io::Manager> io_apps;  // the app manager (step 34)
  std::shared_ptr<ws::Hub> hub;  // the gateway hub (step 35); stopped when App goes
  std::shared_ptr<ai::ServiceHolder> ai;  // the assistant's holder (step 43)
  // The task context of step 41: the tasks started with its token end when it is cancelled.
  std::stop_source task_ctx;
  std::vector<std::jthread> context_tasks;

  // Stops run on the way out, last registered first. Each must be bounded: it
  // stops its job and waits for it, so that no thread outlives main.
  std::vector<std::function<void()>> way_out;
};

// Starts the start's helper thread (see App::beside) before main(): called from the program's
// earliest static constructor, so that the thread comes up while the other static objects are
// made. run() takes it over, or starts it itself when this was not called.
void start_helper_early();

// Start-up, serving until SIGINT or SIGTERM, then shutdown. Returns the exit status.
int run();

// One error record ("error" = e.message), then exit status 1 without clean-up.
[[noreturn]] void fatal(std::string_view msg, const Error& e);

// The banner lines (64 columns), as printed at start-up.
std::vector<std::string> banner_lines();

}  // namespace qirova
