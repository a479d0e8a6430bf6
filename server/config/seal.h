#pragma once
// Secrets at rest (SMTP password, provider keys): sealed with AES-256-GCM under a
// 32-byte key kept in <data dir>/secret.key (0600, made at first need). The key never
// goes into the database or a log. Stored form: "sealed:v1:" + base64 of
// nonce || ciphertext || tag, with the setting's name as associated data, so a sealed
// value copied to another key does not open.
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qirova::config {

inline constexpr std::string_view kSealedPrefix = "sealed:v1:";

class SecretBox {
 public:
  explicit SecretBox(std::string key_path) : path_(std::move(key_path)) {}

  static bool is_sealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }
  // Seals plain under the key (creating the key file when there is none).
  Result<std::string> seal(std::string_view name, std::string_view plain);
  // Opens a sealed value; fails when it is not sealed, the key is missing or the
  // value does not authenticate.
  Result<std::string> open(std::string_view name, std::string_view stored);
  // The one opener for readers of stored secrets: empty and plain text (left by an
  // outside write until the next start seals it) pass as they are; a sealed value is
  // opened, and fails as open does.
  Result<std::string> open_stored(std::string_view name, std::string_view stored) {
    if (stored.empty() || !is_sealed(stored)) return std::string(stored);
    return open(name, stored);
  }

 private:
  Result<std::string> load_key(bool create);
  std::mutex mu_;
  std::string path_;
  std::string key_;  // 32 bytes once loaded
};

}  // namespace qirova::config
