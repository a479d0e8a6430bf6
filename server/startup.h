#pragma once
// The one ordered start-up routine, the wait for a stop signal and the shutdown.
// Every long-lived object is created in startup.cpp, kept in App, and handed to its
// users from there.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/result.h"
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
  // The data directory's lock (<data dir>/qiro.lock), taken at step 3: held until the process
  // ends, never closed.
  int data_dir_lock = -1;
  // The database's name: <db>.lock beside it, flocked at step 3 before the file is made, read
  // or locked by its identity; held until the process ends, never closed.
  int database_name_lock = -1;
  // The database file itself, flocked by its identity (device and inode) on a descriptor of it:
  // taken at step 3 (the file made there when missing), never closed.
  int database_file = -1;
  // The connection to a database file step 3 made, kept for the opening at step 14.
  std::unique_ptr<db::Db> new_database;
  std::unique_ptr<db::SettingsCache> settings_cache;  // over db; declared after it, so it goes first
  std::unique_ptr<config::SecretBox> secrets;   // seals secrets at rest (data/secret.key)
  std::unique_ptr<email::MailQueue> mail_queue;  // sends account mails off the request threads
  std::unique_ptr<auth::Mail> mail;              // mail settings, senders and the queue hand-over
  std::shared_ptr<api::HttpFrame> http;  // router, worker pool and the main HTTP server
  std::unique_ptr<worker::DBWorker> db_worker;     // the single database writer (step 26)
  std::unique_ptr<cache::MessageCache> msg_cache;  // recent channel history (step 27)
  std::unique_ptr<worker::RetentionJob> retention;  // history limits (step 28)
  std::unique_ptr<worker::AttachmentBackfillJob> backfill;  // older image attachments completed (step 29)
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

// Start-up, serving until SIGINT or SIGTERM, then shutdown. Returns the exit status.
int run();

// The program takes no arguments: any argument prints this line and ends the process with
// status 2 before anything is read or created.
inline constexpr std::string_view kUsage =
    "usage: qirova (no arguments; configured by the environment and data/.env, data kept in DATA_DIR, default ./data)";

// One error record ("error" = e.message), then exit status 1 without clean-up.
[[noreturn]] void fatal(std::string_view msg, const Error& e);

// The banner lines (64 columns), as printed at start-up.
std::vector<std::string> banner_lines();

}  // namespace qirova
