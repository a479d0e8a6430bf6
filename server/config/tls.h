#pragma once
// The TLS mode of the process, chosen once at start: an automatic certificate (mode 2),
// a certificate the operator supplies or one the server makes for itself (mode 1), or
// plain HTTP (mode 0). No network code here: start-up hands the PEM texts to server/net.
#include <chrono>
#include <filesystem>
#include <optional>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/config.h"

namespace qirova::config {

enum class TLSMode { Off = 0, Files = 1, Auto = 2 };

struct CertPair {
  std::string chain_pem;  // leaf first, then intermediates
  std::string key_pem;
};

struct TLSSetup {
  TLSMode mode = TLSMode::Off;
  bool manual_cert = false;        // supplied by the operator (mode 1)
  CertPair cert;                   // mode 1: what the listener serves
  std::vector<std::string> alpn;   // offered protocols, in order
  std::string https_addr;          // ":<TLS_PORT>" (modes 1 and 2)
  std::string http_addr;           // ":<PORT>" (modes 1 and 2)
  // Where a mode-1 pair lives, for the periodic check (RecheckCertificate).
  std::string cert_path, key_path;
  std::vector<std::string> domains;  // TLS_DOMAINS, self-signed only
  std::filesystem::file_time_type cert_mtime{}, key_mtime{};
  // Mode 2: the one host name and the certificate cache ("<data>/certs", 0700).
  std::string acme_domain;
  std::string acme_cache_dir;
};

// First rule that applies: ACME_DOMAIN -> mode 2; TLS_CERT and TLS_KEY -> supplied
// files; TLS_AUTO -> self-signed in the data directory; otherwise mode 0. Without
// ACME_DOMAIN, one of TLS_CERT and TLS_KEY alone is an error naming the other.
Result<TLSSetup> SetupTLS(const Config& cfg);
// What SetupTLS would refuse in the configuration, found without writing anything: one of
// TLS_CERT and TLS_KEY alone, a supplied pair that does not load, an unreadable ACME_CA_FILE.
// A self-signed pair or a certificate cache that cannot be written still stops the start
// later, where they are made.
Status CheckTLS(const Config& cfg);
// "max-age=31536000; includeSubDomains" (mode 2), "max-age=86400" (mode 1), "" (mode 0).
std::string HSTSHeader(const TLSSetup& s);
std::string HTTPSStartMessage(const TLSSetup& s);

// Run periodically while serving (mode 1). Self-signed: the reuse test of start-up on
// the certificate in use; when it would regenerate, a new pair is written and returned.
// Supplied: when either file's modification time changed and the new pair loads, it is
// returned ("TLS: reloaded certificate from <path>"); a pair that fails to load is
// logged as an error and nullopt keeps the current one.
std::optional<CertPair> RecheckCertificate(TLSSetup& s, std::chrono::system_clock::time_point now);

// Helpers, exposed for tests.
Result<CertPair> load_key_pair(const std::string& cert_path, const std::string& key_path);
// A small text file (at most 4 MiB), e.g. PEM.
Result<std::string> read_text_file(const std::string& path);
// The chain parses and the key is the leaf's.
Status check_key_pair(const CertPair& pair);
// Written under a temporary name with its final mode from the start, then renamed.
Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode);
Result<CertPair> generateSelfSigned(const std::string& cert_path, const std::string& key_path,
                                    const std::vector<std::string>& domains);
std::vector<std::string> getLocalIPs();
std::vector<std::string> splitAndTrim(std::string_view s);
bool domainsMatch(const std::vector<std::string>& cert_dns, const std::vector<std::string>& wanted);
struct CertInfo {
  std::chrono::system_clock::time_point not_before, not_after;
  std::string serial_hex;
  std::vector<std::string> dns;
};
Result<CertInfo> inspect_certificate(std::string_view chain_pem);

}  // namespace qirova::config
