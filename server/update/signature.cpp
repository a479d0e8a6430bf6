/*
 * Checks that a release description was signed by one of the accepted Ed25519 keys. The signed
 * text is rebuilt from the release's own values, the signature file is decoded to raw bytes, and
 * both go to the verifier with the key list.
 */
#include "update/signature.h"

#include <openssl/evp.h>

#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "common/encoding.h"

namespace qirova::update {

// Field order and the final newline are part of the signed bytes, so changing either invalidates
// existing signatures.
std::string signed_release_text(std::string_view tag, std::string_view asset, int64_t size,
                                std::string_view sha256_hex) {
  return fmt::format("qirova-release-v1\n{}\n{}\n{}\n{}\n", tag, asset, size, sha256_hex);
}

Result<std::string> decode_signature_file(std::string_view body) {
  // The limit applies to the untrimmed body, white space included.
  if (body.size() > kSignatureFileLimit) return fail("signature file is larger than 4 KiB");
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.remove_prefix(1);
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.remove_suffix(1);
  auto raw = enc::unbase64(body);
  if (!raw) return fail("signature file is not base64");
  if (raw->size() != 64) return fail("signature is not 64 bytes");
  return *raw;
}

bool verify_ed25519_any(std::string_view msg, std::string_view sig, const std::vector<std::string>& keys) {
  if (sig.size() != 64) return false;
  for (const auto& k : keys) {
    // An unusable key is passed over, so the remaining keys still get their turn.
    if (k.size() != 32) continue;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(k.data()),
                                    k.size()),
        EVP_PKEY_free);
    if (!pkey) continue;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so no digest is named.
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) continue;
    if (EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1)
      return true;
  }
  return false;
}

}  // namespace qirova::update
