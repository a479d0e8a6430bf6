#pragma once
// The start-up configuration: one record built from the process environment after
// the .env file has filled what the environment lacks. Built once (again after a
// secret rotation) and then only read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qirova::config {

// Signing value used when JWT_SECRET is set nowhere. It is a known value, so the
// secret guard treats it as weak; DEV_JWT_SECRET overrides the built-in text.
inline constexpr std::string_view kBuiltinDevSecret = "tmp-hmac-value";
std::string dev_secret();

struct Config {
  std::string data_dir;                       // DATA_DIR, "data"
  int port = 8080;                            // PORT
  int tls_port = 8443;                        // TLS_PORT
  std::string db_path;                        // DB_PATH, data_dir/qiro.db
  std::string jwt_secret;                     // JWT_SECRET, dev_secret()
  int64_t jwt_expiry_hours = 168;             // JWT_EXPIRY_HOURS (stored only)
  int64_t access_token_expiry_minutes = 60;   // ACCESS_TOKEN_EXPIRY_MINUTES, >= 1
  int64_t refresh_token_expiry_days = 30;     // REFRESH_TOKEN_EXPIRY_DAYS, >= 1
  std::string tls_cert;                       // TLS_CERT
  std::string tls_key;                        // TLS_KEY
  bool tls_auto = true;                       // TLS_AUTO
  std::string acme_domain;                    // ACME_DOMAIN
  // ACME_DIRECTORY_URL: the authority's directory (default the public production one).
  std::string acme_directory_url = "https://acme-v02.api.letsencrypt.org/directory";
  std::string acme_ca_file;                   // ACME_CA_FILE: extra trusted roots (PEM) for the authority
  std::string owner_username;                 // OWNER_USERNAME
  std::string turn_url;                       // TURN_URL
  std::string turn_username;                  // TURN_USERNAME
  std::string turn_credential;                // TURN_CREDENTIAL
  bool email_enabled = false;                 // EMAIL_ENABLED
  std::string smtp_ca_file;                   // SMTP_CA_FILE: extra trusted roots (PEM) for SMTP
  std::string dovezuzir_base_url;             // DOVEZUZIR_BASE_URL, no trailing "/"
  std::vector<std::string> trusted_proxies;   // TRUSTED_PROXIES
  // MAX_UNFINISHED_PER_IP: connections (and HTTP/2 streams with a body to come) of one client
  // address that may be inside a request at once; a positive whole number, else 64.
  size_t max_unfinished_per_ip = 64;
  // MAX_TLS_PER_IP: open TLS connections of one client address (an IPv6 client by its /64); one
  // more is answered 503 after its handshake. A positive whole number, else 1024.
  size_t max_tls_per_ip = 1024;
  bool hub_disabled = false;                  // QIRO_HUB "off" (trimmed, any case)

  // data_dir joined with name.
  std::string data_path(std::string_view name) const;
};

inline constexpr std::string_view kDefaultDovezuzirBaseURL = "https://qirova.example";

// Reads the environment into a new record; it reads nothing else and writes nothing.
// Unparsable values fall back to their defaults, but for a PORT or TLS_PORT that is not a
// port number (code: the variable's name; the message says what is wrong).
Result<Config> load();

// Creates data_dir with its parents (0755) and logs "Data directory: <dir>/" with the
// directory as an absolute path: a relative DATA_DIR depends on the working directory.
Status ensure_data_dir(const Config& c);

// Moves <dir>/zelto.db with its -wal and -shm companions to <dir>/qiro.db when
// qiro.db does not exist. Start-up calls it once it holds the data directory's lock; a
// file that is there but cannot be moved stops the start (an empty database would hide it).
Status move_legacy_database(std::string_view data_dir);
// Whether move_legacy_database has a file to move.
bool legacy_database_pending(std::string_view data_dir);

// Process environment. An unset variable and an empty one read the same through
// env_value(); env_get() tells them apart.
std::optional<std::string> env_get(const char* name);
std::string env_value(const char* name);
bool env_present(const char* name);

// Creates a directory and its missing parents with the given permission bits.
Status make_dirs(std::string_view path, unsigned mode);

// Writes text to path (created or truncated); the file ends with mode 0600 also
// when it existed before, since it may hold a secret.
Status write_private_file(const std::string& path, std::string_view text);

// The path made absolute against the working directory and cleaned, without a
// trailing "/" (what records show an operator).
std::string absolute_path(std::string_view path);

// "PORT 8080 is in use (<cause>)": the error of a listener whose port another process
// holds, naming the variable that sets it.
std::string port_in_use(std::string_view variable, int port, std::string_view cause);
// "PORT 80 may not be bound by this user (<cause>): ..." with the remedies the README gives
// (AmbientCapabilities in the unit, or setcap on the binary).
std::string port_not_permitted(std::string_view variable, int port, std::string_view cause);

// Path join with the platform's rules, cleaned ("data/" + "x" -> "data/x").
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace qirova::config
