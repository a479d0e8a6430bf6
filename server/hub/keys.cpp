/*
 * Creates, stores and caches the hub credential kept in row 1 of hub_credentials. A random 32-byte
 * secret yields a probe key, which in turn yields the key id; the probe key and id are stored,
 * while the secret leaves only inside the formatted key that a rotation returns. BindSecretBox
 * must run before probe keys can be sealed or sealed ones opened. Reads go through a 60-second
 * cache, and writers call InvalidateCache after their change. A generation number in the cache
 * keeps a load that began before such a change from being stored after it.
 */
#include "hub/keys.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <openssl/rand.h>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/log.h"
#include "db/record.h"

namespace qirova::hub {
namespace {

// Thirty-two symbols, one per 5-bit value, without I, L, O and U.
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr auto kFresh = std::chrono::seconds(60);

// A negative age, as after the clock was set back, counts as stale; otherwise an entry could
// outlive its minute. An age of exactly 60 seconds is stale too.
bool fresh(time::TimePoint now, time::TimePoint at) {
  auto age = now - at;
  return age >= std::chrono::nanoseconds(0) && age < kFresh;
}

// One mutex guards all the fields. cred_filled is separate because a null cred is a real answer,
// "no credential", whereas a null card simply means not built yet.
struct Cache {
  std::mutex mu;
  uint64_t gen = 0;
  bool cred_filled = false;
  CredentialPtr cred;
  time::TimePoint cred_at{};
  ServerPtr card;
  time::TimePoint card_at{};
};
Cache& cache() {
  static Cache c;
  return c;
}

// The sealed probe key's name (its associated data): a sealed value copied elsewhere does not open.
constexpr std::string_view kProbeKeyName = "hub_credentials.probe_key";
// Not owned here: the bound box must outlive its use. It is atomic because it can be replaced
// while other threads load it.
std::atomic<config::SecretBox*> g_box{nullptr};

// The probe key as stored: sealed text, or (older rows, no key bound) the plain bytes.
db::Value stored_probe(const std::string& probe) {
  if (auto* box = g_box.load()) {
    if (auto sealed = box->seal(kProbeKeyName, probe)) return *sealed;
  }
  return db::Blob{probe};
}

// The probe key of a stored value; nothing when a sealed value cannot be opened (the
// sealing key missing or replaced, as after a restore without secret.key).
std::optional<std::string> open_probe(const db::Value& v) {
  // A value that is neither blob nor text, such as NULL, leaves raw empty.
  std::string raw;
  if (auto* b = std::get_if<db::Blob>(&v)) raw = b->bytes;
  else if (auto* t = std::get_if<std::string>(&v)) raw = *t;
  if (!config::SecretBox::is_sealed(raw)) return raw;
  auto* box = g_box.load();
  auto opened = box ? box->open(kProbeKeyName, raw) : Result<std::string>(fail("no sealing key"));
  if (opened) return std::move(*opened);
  log::warn("[hub] the stored directory key cannot be opened (secret.key missing or replaced); create a new key",
            {{"error", boost::json::string(opened.error().message)}});
  return std::nullopt;
}

}  // namespace

void BindSecretBox(config::SecretBox* box) { g_box.store(box); }

// Replaces a probe key stored in the clear with its sealed form. It does nothing when there is no
// key, when the text is already sealed, or when the value cannot be opened, so it can be run
// again.
void SealPlainProbeKey(db::Db& db, config::SecretBox& box) {
  std::optional<db::Value> stored;
  auto st = db.query("SELECT probe_key FROM hub_credentials WHERE id = 1 AND probe_key IS NOT NULL",
                     [&](const db::Row& r) { stored = r.value(0); });
  if (!st) {
    log::error("[hub] cannot read the stored directory key to seal it", {{"error", boost::json::string(st.error().message)}});
    return;
  }
  if (!stored) return;
  const auto* text = std::get_if<std::string>(&*stored);
  if (text && config::SecretBox::is_sealed(*text)) return;
  auto plain = open_probe(*stored);
  if (!plain || plain->empty()) return;
  auto sealed = box.seal(kProbeKeyName, *plain);
  // Matching on the old value makes this a compare and swap: if the key was rotated since the
  // read, no row matches and the new key is not overwritten.
  auto n = sealed ? db.exec("UPDATE hub_credentials SET probe_key = ? WHERE id = 1 AND probe_key = ?", *sealed, *stored)
                  : Result<int64_t>(std::unexpected(sealed.error()));
  if (!n) {
    log::error("[hub] cannot seal the stored directory key; it stays as it is", {{"error", boost::json::string(n.error().message)}});
    return;
  }
  if (*n > 0) {
    InvalidateCache();
    log::info("[hub] sealed the stored directory key");
  }
}

Error ErrNotConfigured() { return Error{std::string(kErrNotConfigured), "hub: \u5c1a\u672a\u7522\u751f\u91d1\u9470"}; }
Error ErrInvalidDescription() {
  return Error{std::string(kErrInvalidDescription),
               "hub: \u7c21\u4ecb\u542b\u4e0d\u5141\u8a31\u7684\u5b57\u5143\u6216\u8d85\u904e 200 \u5b57"};
}
Error ErrKeyChanged() { return Error{std::string(kErrKeyChanged), "hub: \u91d1\u9470\u5df2\u88ab\u66f4\u63db"}; }

Result<std::string> GenerateSecret() {
  std::string s(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), int(s.size())) != 1)
    return fail("random", "hub: the random source failed");
  return s;
}

// Emits five bits per character from the high end and pads the last one with zero bits. The byte
// 0xFF gives 31 and then 111 padded to 28, so "ZW"; 32 bytes give 52 characters.
std::string b32(std::string_view bytes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      // acc is not masked after use. Old bits above the current ones are cut by & 31 or shifted
      // out of the word, and at most 12 bits are pending.
      out += kCrockford[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kCrockford[(acc << (5 - bits)) & 31];
  return out;
}

std::string checksum(std::string_view secret) {
  std::string d = crypto::sha256(std::string(kChecksumLabel) + std::string(secret));
  // Takes the first 20 bits of the digest. Bytes 12 34 56 in hex give 0x12345, which splits into
  // 2, 8, 26 and 5 and is written as "28T5".
  uint32_t v = (uint32_t(uint8_t(d[0])) << 12) | (uint32_t(uint8_t(d[1])) << 4) | (uint32_t(uint8_t(d[2])) >> 4);
  std::string out(4, '0');
  for (int i = 3; i >= 0; --i, v >>= 5) out[size_t(i)] = kCrockford[v & 31];
  return out;
}

std::string FormatKey(std::string_view secret) { return std::string(kKeyPrefix) + b32(secret) + checksum(secret); }

// The secret is the HMAC key and the label the message, so the stored probe key does not reveal
// the secret.
std::string DeriveProbeKey(std::string_view secret) { return crypto::hmac_sha256(secret, kProbeLabel); }

// Derived from the probe key alone, so it can be worked out without the secret. Sixteen hex digits
// keep 64 bits of the digest.
std::string KeyID(std::string_view probe_key) {
  return crypto::sha256_hex(std::string(kKeyIDLabel) + std::string(probe_key)).substr(0, 16);
}

// Groups by four: "0123456789abcdef" becomes "0123-4567-89ab-cdef". A shorter last group is kept
// as it is.
std::string DisplayKeyID(std::string_view key_id) {
  std::string out;
  for (size_t i = 0; i < key_id.size(); i += 4) {
    if (i) out += '-';
    out += key_id.substr(i, 4);
  }
  return out;
}

Result<std::optional<Credential>> LoadCredential(db::Db& db) {
  std::optional<Credential> out;
  auto st = db.query(
      "SELECT probe_key, COALESCE(key_id, ''), enabled, show_members, show_online, COALESCE(description, ''), "
      "COALESCE(icon_path, ''), COALESCE(prev_icon_path, ''), COALESCE(icon_reason, ''), last_read_at, "
      "COALESCE(last_state, '') FROM hub_credentials WHERE id = 1",
      [&](const db::Row& r) {
        Credential c;
        c.id = 1;
        // A key that cannot be opened leaves the bytes empty, and the check after the query then
        // reports no credential even though the row exists.
        if (auto probe = open_probe(r.value(0))) c.probe_key.bytes = std::move(*probe);
        c.key_id = r.text(1);
        c.enabled = r.i64(2) != 0;
        c.show_members = r.i64(3) != 0;
        c.show_online = r.i64(4) != 0;
        c.description = r.text(5);
        c.icon_path = r.text(6);
        c.prev_icon_path = r.text(7);
        c.icon_reason = r.text(8);
        if (!r.is_null(9)) c.last_read_at = db::parse_time(r.text(9));
        c.last_state = r.text(10);
        out = std::move(c);
      });
  if (!st) return std::unexpected(st.error());
  if (!out || out->key_id.empty() || out->probe_key.bytes.empty()) return std::optional<Credential>();
  return out;
}

// expected_key_id is the id the caller last saw, or empty when it saw no key; a mismatch returns
// ErrKeyChanged and changes nothing.
Result<Rotation> RotateCredential(db::Db& db, std::string_view expected_key_id) {
  auto secret = GenerateSecret();
  if (!secret) return std::unexpected(secret.error());
  return rotateFrom(db, *secret, expected_key_id);
}

Result<Rotation> rotateFrom(db::Db& db, std::string_view secret, std::string_view expected_key_id) {
  if (secret.size() != 32) return fail("hub", "hub: \u91d1\u9470\u539f\u6587\u5fc5\u9808\u662f 32 bytes");
  std::string probe = DeriveProbeKey(secret);
  std::string id = KeyID(probe);
  db::Value probe_value = stored_probe(probe);
  auto now = db::time_text(time::now());
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    std::optional<std::string> stored;
    bool usable = false;  // a key that no longer opens counts as none, as the status shows it
    auto q = tx.query("SELECT COALESCE(key_id, ''), probe_key FROM hub_credentials WHERE id = 1",
                      [&](const db::Row& r) {
                        stored = r.text(0);
                        usable = open_probe(r.value(1)).has_value();
                      });
    if (!q) return q;
    if (stored) {
      // When the stored key no longer opens, the caller must expect an empty id, matching what
      // LoadCredential reports for that row.
      if ((usable ? *stored : std::string()) != expected_key_id) return std::unexpected(ErrKeyChanged());
      // Only the key and the last-read state change; the switches, description and icon columns
      // carry over to the new key.
      auto n = tx.exec(
          "UPDATE hub_credentials SET probe_key = ?, key_id = ?, last_read_at = NULL, last_state = '', updated_at = ? "
          "WHERE id = 1 AND COALESCE(key_id, '') = ?",
          probe_value, id, now, *stored);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::unexpected(ErrKeyChanged());
      return {};
    }
    if (!expected_key_id.empty()) return std::unexpected(ErrKeyChanged());
    // A first key starts disabled, with show_members on and show_online off.
    auto n = tx.exec(
        "INSERT INTO hub_credentials (id, probe_key, key_id, enabled, show_members, show_online, description, "
        "icon_path, prev_icon_path, icon_reason, last_read_at, last_state, updated_at) "
        "VALUES (1, ?, ?, 0, 1, 0, '', '', '', '', NULL, '', ?)",
        probe_value, id, now);
    if (!n) return std::unexpected(n.error());
    return {};
  });
  if (!st) return std::unexpected(st.error());
  // Runs after the transaction has succeeded, so a load that starts from here on reads the new
  // row.
  InvalidateCache();
  return Rotation{FormatKey(secret), id};
}

Result<CredentialPtr> cachedCredential(db::Db& db, time::TimePoint now) {
  auto& c = cache();
  uint64_t gen;
  {
    std::lock_guard lk(c.mu);
    if (c.cred_filled && fresh(now, c.cred_at)) return c.cred;
    // The generation is noted before the database read, which runs without the mutex so that other
    // callers are not held up.
    gen = c.gen;
  }
  auto loaded = LoadCredential(db);
  if (!loaded) return std::unexpected(loaded.error());
  CredentialPtr p = *loaded ? std::make_shared<const Credential>(std::move(**loaded)) : nullptr;
  std::lock_guard lk(c.mu);
  // If InvalidateCache ran during the load, say moving gen from 4 to 5, the result may be old. It
  // goes to this caller but is not cached.
  if (c.gen == gen) {
    c.cred_filled = true;
    c.cred = p;
    c.cred_at = now;
  }
  return p;
}

Result<ServerPtr> cachedServer(time::TimePoint now, const std::function<Result<Server>()>& build) {
  auto& c = cache();
  uint64_t gen;
  {
    std::lock_guard lk(c.mu);
    if (c.card && fresh(now, c.card_at)) return c.card;
    gen = c.gen;
  }
  // build runs without the mutex, so it may use the cached credential itself. Two callers can
  // build at the same time, and an error is returned without being cached.
  auto built = build();
  if (!built) return std::unexpected(built.error());
  auto p = std::make_shared<const Server>(std::move(*built));
  std::lock_guard lk(c.mu);
  if (c.gen == gen) {
    c.card = p;
    c.card_at = now;
  }
  return p;
}

void InvalidateCache() {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  // Raising the generation also covers loads still under way, which clearing the fields alone
  // would not reach.
  ++c.gen;
  c.cred_filled = false;
  c.cred.reset();
  c.card.reset();
}

uint64_t cacheGen() {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  return c.gen;
}

void OnSettingWritten(std::string_view key) {
  // Other settings leave the cached entries to expire by age.
  if (key == "server_name" || key == "registration_mode") InvalidateCache();
}

bool Disabled() {
  const char* v = std::getenv("QIRO_HUB");
  // Unset means not disabled. Case and surrounding spaces are ignored, so " OFF " disables, while
  // "0" does not.
  return v && str::iequals(str::trim(v), "off");
}

}  // namespace qirova::hub
