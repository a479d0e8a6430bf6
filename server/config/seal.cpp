/*
 * Encrypts and opens single settings with AES-256-GCM through OpenSSL. Both directions take the
 * lock and fetch the key through load_key, which reads it from disk once and then keeps it in
 * memory; only sealing may create the key file. The setting's name is authenticated together with
 * the value but not stored, so the caller must pass the same name to open as to seal.
 */
#include "config/seal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "common/crypto.h"
#include "common/encoding.h"

namespace qirova::config {
namespace {

// Nonce and tag add 28 bytes to every value. These sizes define the stored layout, so changing one
// makes existing sealed values unreadable.
constexpr size_t kKeyBytes = 32, kNonceBytes = 12, kTagBytes = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// 32 bytes take 64 hex digits plus a newline, 65 bytes, so the buffer has room for stray blanks.
// Only a failed open carries the code NO_KEY, on which load_key decides whether to create a file.
Result<std::string> read_key_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("NO_KEY", "secret key file missing");
  char buf[129];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0) return fail("cannot read the secret key file");
  auto key = enc::unhex(str::trim(std::string_view(buf, size_t(n))));
  if (!key || key->size() != kKeyBytes) return fail("secret key file is malformed");
  return *key;
}

// O_EXCL makes creation fail if the file exists, so an existing key is never overwritten. A short
// write or failed fsync counts as failure, because values sealed under a key that did not reach
// the disk could not be opened after a restart.
Result<std::string> create_key_file(const std::string& path) {
  std::string key = crypto::random_bytes(kKeyBytes);
  std::string text = enc::hex(key) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot create the secret key file");
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
  ::fchmod(fd, 0600);
  ::close(fd);
  // A partial file left here would be read as malformed from then on and block creation of a new
  // one.
  if (!ok) {
    ::unlink(path.c_str());
    return fail("cannot write the secret key file");
  }
  return key;
}

}  // namespace

// The caller must hold the lock, since key_ is read and filled here. A malformed file is reported
// and not replaced: a new key could not open what was sealed before.
Result<std::string> SecretBox::load_key(bool create) {
  if (!key_.empty()) return key_;
  auto k = read_key_file(path_);
  if (!k && create && k.error().code == "NO_KEY") {
    k = create_key_file(path_);
    if (!k) k = read_key_file(path_);  // another process made it first
  }
  if (!k) return k;
  key_ = *k;
  return key_;
}

Result<std::string> SecretBox::seal(std::string_view name, std::string_view plain) {
  std::lock_guard lk(mu_);
  auto key = load_key(true);
  if (!key) return fail(key.error());
  std::string nonce = crypto::random_bytes(kNonceBytes);
  // "hunter2" has 7 bytes, so out is 12 + 7 + 16 = 35 bytes before base64.
  std::string out(nonce.size() + plain.size() + kTagBytes, '\0');
  std::copy(nonce.begin(), nonce.end(), out.begin());
  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  auto* ct = reinterpret_cast<unsigned char*>(out.data() + kNonceBytes);
  // The order matters to GCM: nonce length before key and nonce, then the name (a null output
  // marks it as associated data), then the text, and the tag only after the final step. The chain
  // stops at the first call that fails.
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) == 1 &&
            EVP_EncryptInit_ex(c.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()),
                              int(name.size())) == 1 &&
            EVP_EncryptUpdate(c.get(), ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              int(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), ct + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, int(kTagBytes), ct + plain.size()) == 1;
  if (!ok) return fail("sealing failed");
  return std::string(kSealedPrefix) + enc::base64(out);
}

Result<std::string> SecretBox::open(std::string_view name, std::string_view stored) {
  if (!is_sealed(stored)) return fail("value is not sealed");
  auto raw = enc::unbase64(stored.substr(kSealedPrefix.size()));
  // Exactly 28 bytes is valid and stands for an empty text.
  if (!raw || raw->size() < kNonceBytes + kTagBytes) return fail("sealed value is malformed");
  std::lock_guard lk(mu_);
  // Never creates a key, as a new one could not open an existing value.
  auto key = load_key(false);
  if (!key) return fail(key.error());
  const size_t n = raw->size() - kNonceBytes - kTagBytes;
  auto* in = reinterpret_cast<const unsigned char*>(raw->data());
  std::string plain(n, '\0');
  auto* pt = reinterpret_cast<unsigned char*>(plain.data());
  std::string tag = raw->substr(kNonceBytes + n);
  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // Decrypted bytes land in plain before they are verified; only the final step compares the tag,
  // so plain must not be used unless the whole chain succeeds.
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) == 1 &&
            EVP_DecryptInit_ex(c.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()), in) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()),
                              int(name.size())) == 1 &&
            EVP_DecryptUpdate(c.get(), pt, &len, in + kNonceBytes, int(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, int(kTagBytes), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.get(), pt + len, &len) == 1;
  if (!ok) return fail("sealed value does not open");
  return plain;
}

}  // namespace qirova::config
