/*
 * Makes the keys, signatures and certificates of an ACME exchange with OpenSSL. An EcKey shares
 * one EVP_PKEY among its copies. Its public coordinates form the JWK text, the hash of that text
 * is the thumbprint, and a token joined to the thumbprint is the key authorization that the
 * challenge certificate carries as a digest. JWS signing goes through EcKey::sign(), which needs
 * raw r and s, while the request and the certificate are signed by OpenSSL itself. Code here
 * relies on keys being P-256, which generate() and from_pem() ensure.
 */
#include "acme/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "common/crypto.h"
#include "common/encoding.h"

namespace qirova::acme {
namespace {

// Turns a C free function into a deleter type without state, so the OpenSSL objects below are
// released on every early return. unique_ptr does not call it for a null pointer.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;

std::string ssl_error(std::string_view what) {
  // Takes the oldest queued error, usually nearest the cause, and then empties the queue so that
  // leftovers cannot turn up in the message of a later, unrelated failure. With nothing queued the
  // result is just `what`.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  std::string out(what);
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  return out;
}

std::string bio_text(BIO* b) {
  char* p = nullptr;
  // p points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::string coordinate(EVP_PKEY* k, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &raw) != 1) return {};
  // The call above allocated the number because raw was null, and from here bn owns it.
  BnPtr bn(raw);
  unsigned char buf[32];
  // Pads on the left to the full 32 bytes. A coordinate that fits in 31 bytes gets one zero byte
  // in front; without it the JWK would hold a shorter value and the thumbprint would differ from
  // the one the authority computes.
  if (BN_bn2binpad(bn.get(), buf, sizeof buf) != 32) return {};
  return std::string(reinterpret_cast<char*>(buf), sizeof buf);
}

// subjectAltName DNS:<domain> as an extension.
ExtPtr san_extension(std::string_view domain, X509V3_CTX* ctx) {
  std::string value = "DNS:" + std::string(domain);
  return ExtPtr(X509V3_EXT_conf_nid(nullptr, ctx, NID_subject_alt_name, value.c_str()));
}

}  // namespace

// Frees the key when the last EcKey that shares it goes away. Copying an EcKey copies the
// shared_ptr, not the key.
struct EcKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() {
    if (key) EVP_PKEY_free(key);
  }
};

Result<EcKey> EcKey::generate() {
  EcKey k;
  k.impl = std::make_shared<Impl>();
  k.impl->key = EVP_EC_gen("P-256");
  if (!k.impl->key) return fail(ssl_error("key generation"));
  return k;
}

Result<EcKey> EcKey::from_pem(std::string_view pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EcKey k;
  k.impl = std::make_shared<Impl>();
  k.impl->key = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr);
  if (!k.impl->key) return fail(ssl_error("private key"));
  char group[64] = {0};
  size_t len = 0;
  // prime256v1 is OpenSSL's name for P-256. A key without a curve, such as RSA, fails the query
  // itself. The check matters because coordinate() and sign() work with fixed 32-byte numbers.
  if (EVP_PKEY_get_utf8_string_param(k.impl->key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1 ||
      std::string_view(group) != "prime256v1") {
    ERR_clear_error();
    return fail("private key: not an EC P-256 key");
  }
  return k;
}

std::string EcKey::pem() const {
  BioPtr b(BIO_new(BIO_s_mem()));
  // No cipher is given, so the private key comes out as unencrypted text and whoever stores it
  // must restrict access, as the manager does with mode 0600. A failure gives an empty string, not
  // an error.
  if (PEM_write_bio_PrivateKey_traditional(b.get(), impl->key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  return bio_text(b.get());
}

std::string EcKey::jwk() const {
  // This exact text is hashed for the thumbprint, so a space or a changed member order would
  // produce a different account identity. It holds the public coordinates alone.
  return R"({"crv":"P-256","kty":"EC","x":")" + enc::base64url(coordinate(impl->key, OSSL_PKEY_PARAM_EC_PUB_X)) +
         R"(","y":")" + enc::base64url(coordinate(impl->key, OSSL_PKEY_PARAM_EC_PUB_Y)) + R"("})";
}

std::string EcKey::thumbprint() const { return enc::base64url(crypto::sha256(jwk())); }

Result<std::string> EcKey::sign(std::string_view data) const {
  MdCtxPtr md(EVP_MD_CTX_new());
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, impl->key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return fail(ssl_error("sign"));
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return fail(ssl_error("sign"));
  // OpenSSL returns the signature as a DER sequence of two integers whose length varies, and the
  // second call has set len to the real size, which can be below der.size(). ES256 wants fixed
  // fields, so the sequence is parsed and laid out again.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return fail(ssl_error("sign"));
  const BIGNUM *r = nullptr, *s = nullptr;
  // r and s still belong to sig and must not be freed here.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  unsigned char raw[64];
  // r fills bytes 0 to 31 and s bytes 32 to 63, both padded with zeros on the left.
  if (BN_bn2binpad(r, raw, 32) != 32 || BN_bn2binpad(s, raw + 32, 32) != 32) return fail("sign: bad signature size");
  return std::string(reinterpret_cast<char*>(raw), sizeof raw);
}

Result<std::string> make_jws(const EcKey& key, std::string_view protected_json, std::string_view payload) {
  std::string prot = enc::base64url(protected_json);
  std::string pay = enc::base64url(payload);
  // The signature covers the encoded texts joined by a dot, not the original JSON, so the same two
  // strings must go into the result. A payload of {} is signed and sent as e30. base64url output
  // needs no JSON escaping.
  auto sig = key.sign(prot + "." + pay);
  if (!sig) return fail(sig.error());
  return R"({"protected":")" + prot + R"(","payload":")" + pay + R"(","signature":")" + enc::base64url(*sig) + R"("})";
}

std::string key_authorization(std::string_view token, const EcKey& account) {
  return std::string(token) + "." + account.thumbprint();
}

Result<std::string> make_csr(const EcKey& key, std::string_view domain) {
  ReqPtr req(X509_REQ_new());
  // Version 0 stands for v1, the version that certificate requests use.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return fail(ssl_error("csr"));
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  std::string cn(domain);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  if (X509_REQ_set_pubkey(req.get(), key.impl->key) != 1) return fail(ssl_error("csr"));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, nullptr, nullptr, req.get(), nullptr, 0);
  ExtPtr san = san_extension(domain, &v3);
  if (!san) return fail(ssl_error("csr names"));
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, san.get());
  int added = X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_free(exts);  // the extension itself stays owned by `san`
  if (added != 1) return fail(ssl_error("csr names"));
  // Signed after the subject, the key and the names are in place, because the signature covers
  // them.
  if (X509_REQ_sign(req.get(), key.impl->key, EVP_sha256()) <= 0) return fail(ssl_error("csr sign"));
  int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) return fail(ssl_error("csr encode"));
  std::string der(static_cast<size_t>(len), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  // Encoding moves p past the written bytes, so a separate pointer is used. The earlier call with
  // null only measured the length.
  i2d_X509_REQ(req.get(), &p);
  return der;
}

Result<config::CertPair> make_alpn_challenge_cert(std::string_view domain, std::string_view key_authorization) {
  auto key = EcKey::generate();
  if (!key) return fail(key.error());
  X509Ptr x(X509_new());
  auto bad = [](std::string_view what) { return fail(ssl_error("challenge certificate: " + std::string(what))); };
  // Version 2 stands for X.509 v3, which the extensions added below require.
  if (!x || X509_set_version(x.get(), 2) != 1) return bad("version");
  BnPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())))
    return bad("serial");
  std::time_t now = std::time(nullptr);
  // Starting an hour in the past keeps the certificate valid for a validator whose clock runs up
  // to an hour behind.
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), now + 7 * 24 * 3600))
    return bad("validity");
  X509_NAME* name = X509_get_subject_name(x.get());
  std::string cn(domain);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer and subject are the same name and the certificate is signed with its own key, which
  // makes it self-signed.
  if (X509_set_issuer_name(x.get(), name) != 1 || X509_set_pubkey(x.get(), key->impl->key) != 1) return bad("names");
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  ExtPtr san = san_extension(domain, &v3);
  if (!san || X509_add_ext(x.get(), san.get(), -1) != 1) return bad("names");
  // id-pe-acmeIdentifier: an OCTET STRING holding the 32-byte digest, DER-encoded.
  std::string digest = crypto::sha256(key_authorization);
  // 0x04 is the OCTET STRING tag and 0x20 the length, 32, so the value has 2 + 32 = 34 bytes. The
  // ASN1_OCTET_STRING filled below is the extension's own wrapper around these bytes, not a repeat
  // of them.
  std::string value = std::string("\x04\x20", 2) + digest;
  ObjPtr oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  OctetPtr data(ASN1_OCTET_STRING_new());
  if (!oid || !data ||
      ASN1_OCTET_STRING_set(data.get(), reinterpret_cast<const unsigned char*>(value.data()), int(value.size())) != 1)
    return bad("identifier");
  // The 1 marks the extension as critical.
  ExtPtr ident(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, data.get()));
  if (!ident || X509_add_ext(x.get(), ident.get(), -1) != 1) return bad("identifier");
  if (X509_sign(x.get(), key->impl->key, EVP_sha256()) <= 0) return bad("sign");
  BioPtr cb(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cb.get(), x.get()) != 1) return bad("encode");
  return config::CertPair{bio_text(cb.get()), key->pem()};
}

}  // namespace qirova::acme
