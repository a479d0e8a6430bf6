/*
 * Wraps OpenSSL's random generator, SHA-256 and HMAC in functions that return strings or numbers.
 * Plain digests and keyed MACs share one context per thread, set afresh for each use; a keyed MAC
 * starts from two stored, partly fed digests. Small random numbers come from a per-thread buffer
 * tied to a fork counter. A failing generator or EVP digest step aborts, since callers receive no
 * error.
 */
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/encoding.h"

namespace qirova::crypto {

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Without a working CSPRNG nothing secret can be made safely.
    std::abort();
  }
  return out;
}

namespace {

// Bumped in a forked child so that each thread's buffer is refilled there before use.
std::atomic<uint64_t> fork_generation{0};

void on_fork_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

uint32_t random_u32() {
  // Registered once, before the first buffer is filled, so a later fork finds the handler in
  // place.
  static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, on_fork_child) == 0; }();
  (void)registered;
  struct Pool {
    unsigned char bytes[1024];
    // Starts as fully used, which forces a refill on the first call.
    size_t used = sizeof bytes;
    uint64_t generation = 0;
  };
  thread_local Pool pool;
  uint64_t gen = fork_generation.load(std::memory_order_relaxed);
  // One refill serves 256 draws: at used = 1024 four more bytes do not fit. A changed generation
  // discards whatever a forked child inherited.
  if (pool.used + 4 > sizeof pool.bytes || pool.generation != gen) {
    if (RAND_bytes(pool.bytes, sizeof pool.bytes) != 1) std::abort();  // as random_bytes
    pool.used = 0;
    pool.generation = gen;
  }
  uint32_t v;
  std::memcpy(&v, pool.bytes + pool.used, sizeof v);
  pool.used += sizeof v;
  return v;
}

std::string uuid_v4() {
  std::string b = random_bytes(16);
  // The high half of byte 6 becomes the version: 0xab turns into 0x4b.
  b[6] = char((uint8_t(b[6]) & 0x0f) | 0x40);
  // The top two bits become 10, so 0xff turns into 0xbf and this group starts with 8, 9, a or b.
  b[8] = char((uint8_t(b[8]) & 0x3f) | 0x80);
  std::string h = enc::hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

namespace {

// SHA-256 fetched once: the one-shot calls look the algorithm up on every use.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// One reusable digest context per thread (no allocation per digest).
EVP_MD_CTX* thread_md_ctx() {
  struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Holder h;
  // One context for the whole thread: a digest must be finished before another function that uses
  // it is called.
  return h.ctx;
}

void must(int ok) {
  if (ok != 1) std::abort();  // only an allocation failure inside OpenSSL gets here
}

}  // namespace

std::string sha256(std::string_view d) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  EVP_MD_CTX* c = thread_md_ctx();
  must(EVP_DigestInit_ex(c, sha256_md(), nullptr));
  must(EVP_DigestUpdate(c, d.data(), d.size()));
  must(EVP_DigestFinal_ex(c, md, nullptr));
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

HmacSha256Key::HmacSha256Key(std::string_view key) : inner_(EVP_MD_CTX_new()), outer_(EVP_MD_CTX_new()) {
  unsigned char block[64] = {};
  // A key over 64 bytes is replaced by its 32-byte digest; a shorter one is padded with the
  // block's zeros, 60 of them for a 4-byte key.
  std::string k = key.size() > sizeof block ? sha256(key) : std::string(key);
  std::memcpy(block, k.data(), k.size());
  unsigned char ipad[64], opad[64];
  for (size_t i = 0; i < sizeof block; ++i) {
    ipad[i] = block[i] ^ 0x36;
    opad[i] = block[i] ^ 0x5c;
  }
  // Each context absorbs exactly one 64-byte block and is left unfinished, ready to be copied.
  must(EVP_DigestInit_ex(inner_, sha256_md(), nullptr));
  must(EVP_DigestUpdate(inner_, ipad, sizeof ipad));
  must(EVP_DigestInit_ex(outer_, sha256_md(), nullptr));
  must(EVP_DigestUpdate(outer_, opad, sizeof opad));
  // OPENSSL_cleanse is not optimised away, as a plain memset before return may be.
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  OPENSSL_cleanse(k.data(), k.size());
}

HmacSha256Key::~HmacSha256Key() {
  EVP_MD_CTX_free(inner_);
  EVP_MD_CTX_free(outer_);
}

std::string HmacSha256Key::mac(std::string_view data) const {
  unsigned char ih[SHA256_DIGEST_LENGTH], out[SHA256_DIGEST_LENGTH];
  EVP_MD_CTX* c = thread_md_ctx();
  // Works on a copy, so the stored state stays as built; with the working context per thread,
  // concurrent calls do not disturb each other.
  must(EVP_MD_CTX_copy_ex(c, inner_));
  must(EVP_DigestUpdate(c, data.data(), data.size()));
  must(EVP_DigestFinal_ex(c, ih, nullptr));
  // The inner digest is already in `ih`, so the same context can take the outer pass.
  must(EVP_MD_CTX_copy_ex(c, outer_));
  must(EVP_DigestUpdate(c, ih, sizeof ih));
  must(EVP_DigestFinal_ex(c, out, nullptr));
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string sha256_hex(std::string_view d) { return enc::hex(sha256(d)); }

namespace {
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  // Room for the largest digest; `len` then gives the real size, 32, 48 or 64 bytes for the three
  // callers.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}
}  // namespace

std::string hmac_sha256(std::string_view k, std::string_view d) { return hmac(EVP_sha256(), k, d); }

std::string hmac_sha384(std::string_view k, std::string_view d) { return hmac(EVP_sha384(), k, d); }
std::string hmac_sha512(std::string_view k, std::string_view d) { return hmac(EVP_sha512(), k, d); }

bool equal_ct(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Reads every byte wherever the first difference lies, so the time does not show how much
  // matched.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qirova::crypto
