/*
 * Computes a keyed checksum over two settings, compares it with the stored one, and publishes the
 * verdict both in process memory and in the settings table. The verify path and the rekey path end
 * in set_integrity_status once they reach a verdict, and that fills the two atomics
 * integrity_checked_instance_id reads without touching the database. A path that cannot read or
 * compute leaves the atomics as they were, so a fresh process keeps withholding the id.
 */
#include "db/integrity.h"

#include <atomic>
#include <memory>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/log.h"
#include "db/schema_accounts.h"

namespace qirova::db {
namespace {

// The order is part of the checksum, because the hashed message is built by walking this array.
// Reordering, renaming or adding a key makes existing stored checksums mismatch. kAnchorList is
// only log text and has to be kept in step by hand.
constexpr std::string_view kAnchorKeys[] = {"instance_id", "first_boot_at"};
constexpr std::string_view kAnchorList = "[instance_id first_boot_at]";
constexpr std::string_view kChecksumKey = "db_integrity_checksum";
constexpr std::string_view kStatusKey = "db_integrity_status";

std::atomic<bool> g_healthy{false};
// Swapped as a whole pointer, so a reader that has loaded the old string keeps it alive while a
// store replaces it.
std::atomic<std::shared_ptr<const std::string>> g_instance_id{nullptr};

// Unequal lengths mismatch; equal lengths are compared over every byte.
bool same_checksum(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Collects the differing bits of all positions instead of stopping at the first, so the time
  // taken does not depend on where two checksums differ.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void insert_setting(Querier& q, std::string_view key, std::string_view value) {
  ServerSetting s{std::string(key), std::string(value), {}};
  (void)insert(q, s);
}

}  // namespace

Result<std::string> compute_integrity_checksum(Querier& q, std::string_view secret) {
  std::string msg = "v1";
  for (auto key : kAnchorKeys) {
    auto v = get_server_setting(q, key);
    if (!v) return std::unexpected(v.error());
    // An absent anchor is an error, while one that is present but empty is still hashed, as "key="
    // with nothing after it.
    if (!*v) return fail("NOT_FOUND", "anchor " + std::string(key) + " is missing");
    msg += '\n';
    msg += key;
    msg += '=';
    msg += **v;
  }
  return enc::hex(crypto::hmac_sha256(secret, msg));
}

void set_integrity_status(Querier& q, std::string_view status) {
  bool healthy = status == kIntegrityHealthy;
  // The flag changes before the id is loaded. A reader in between finds a null id on a first start
  // and gets nothing. On a move to tampered the cached id stays, and the flag alone withholds it.
  g_healthy.exchange(healthy);
  if (healthy) {
    auto id = get_server_setting(q, "instance_id");
    if (id && *id) g_instance_id.store(std::make_shared<const std::string>(**id));
  }
  // Unchanged on nearly every start: writing it anyway would make each start's first commit
  // (and the write-ahead log's header sync) wait on the disk.
  (void)put_server_setting_if_changed(q, kStatusKey, status);
}

void verify_or_init_integrity(Querier& q, std::string_view secret) {
  auto computed = compute_integrity_checksum(q, secret);
  if (!computed) {
    log::info("[integrity] compute failed (anchor keys missing?): " + computed.error().message);
    return;
  }
  auto stored = get_server_setting(q, kChecksumKey);
  if (!stored) {
    log::info("[integrity] read checksum failed: " + stored.error().message);
    return;
  }
  // Only a successful read that finds no row creates the record; a failed read has already
  // returned above.
  if (!*stored) {
    insert_setting(q, kChecksumKey, *computed);
    set_integrity_status(q, kIntegrityHealthy);
    log::info("[integrity] checksum initialized");
    return;
  }
  if (same_checksum(**stored, *computed)) {
    set_integrity_status(q, kIntegrityHealthy);
    return;
  }
  log::info("[integrity] checksum mismatch — possible local DB tamper of anchor keys (" + std::string(kAnchorList) +
            "). Integrity-gated actions will be refused.");
  set_integrity_status(q, kIntegrityTampered);
}

void verified_rekey_integrity(Querier& q, std::string_view old_secret, std::string_view new_secret) {
  auto stored = get_server_setting(q, kChecksumKey);
  if (stored && !*stored) {
    auto fresh = compute_integrity_checksum(q, new_secret);
    if (!fresh) {
      log::info("[integrity] rekey init compute failed: " + fresh.error().message);
      return;
    }
    insert_setting(q, kChecksumKey, *fresh);
    set_integrity_status(q, kIntegrityHealthy);
    log::info("[integrity] checksum initialized on rotation boot");
    return;
  }
  if (!stored) {
    log::info("[integrity] rekey read stored failed: " + stored.error().message);
    return;
  }
  // The stored checksum must verify under the old secret before a new one is written. Otherwise
  // the rotation would put a valid checksum over anchors that had changed.
  auto under_old = compute_integrity_checksum(q, old_secret);
  if (!under_old) {
    log::info("[integrity] rekey compute (old secret) failed: " + under_old.error().message);
    return;
  }
  if (!same_checksum(**stored, *under_old)) {
    log::info(
        "[integrity] rekey REFUSED — stored checksum does not match anchors under old secret (anchors tampered "
        "before/during rotation). Integrity-gated actions will be refused.");
    set_integrity_status(q, kIntegrityTampered);
    return;
  }
  auto under_new = compute_integrity_checksum(q, new_secret);
  if (!under_new) {
    log::info("[integrity] rekey compute (new secret) failed: " + under_new.error().message);
    return;
  }
  (void)put_server_setting(q, kChecksumKey, *under_new);
  set_integrity_status(q, kIntegrityHealthy);
  log::info("[integrity] checksum re-keyed after verified rotation");
}

std::optional<std::string> integrity_checked_instance_id() {
  if (!g_healthy.load()) return std::nullopt;
  auto id = g_instance_id.load();
  if (!id || id->empty()) return std::nullopt;
  return *id;
}

void reset_integrity_state() {
  g_healthy.store(false);
  g_instance_id.store(nullptr);
}

}  // namespace qirova::db
