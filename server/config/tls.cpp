/*
 * Decides how the server speaks HTTPS and provides the certificate for it. SetupTLS tries the
 * choices in a fixed order: an ACME domain, supplied files, a self-signed pair in the data folder,
 * and otherwise TLS stays off. CheckTLS tests the supplied settings without creating anything. The
 * resulting TLSSetup keeps paths, names and file times, which RecheckCertificate later uses to
 * renew or reload the pair. Certificates and keys travel as PEM text and are parsed by OpenSSL
 * where they are checked; a failed renewal or reload leaves the pair in use as it was.
 */
#include "config/tls.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "common/encoding.h"
#include "common/file_modes.h"
#include "common/log.h"
#include "config/filelog.h"

namespace qirova::config {
namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

namespace {

// The free function is part of the type, so the smart pointers stay as small as plain ones. It
// must return void, which is why BIO uses BIO_free_all and not BIO_free, which returns int.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// Takes the oldest queued error, then empties OpenSSL's queue for this thread, so what is left
// over cannot be reported for a later, unrelated failure.
std::string ssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The BIO reads the caller's bytes in place without copying, so the text must outlive it.
BioPtr mem_bio(std::string_view s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// Reads until end of file, whatever size the chunks have. The limit of 4 MiB keeps a wrongly
// configured path, such as a device that never ends, from filling memory.
Result<std::string> read_text(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // Saved first, because close may change errno before the message is built.
      int e = errno;
      ::close(fd);
      return fail("read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (4u << 20)) {
      ::close(fd);
      return fail(path + ": file too large");
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// Writes to a temporary name and renames it into place, so a reader finds either the old content
// or the whole new one. On each failure the temporary file is removed and the file at path stays
// as it was.
Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  // Placed beside the target because rename cannot cross file systems. A leftover from an
  // interrupted run is removed first, or O_EXCL would refuse to open.
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail("open " + tmp + ": " + std::strerror(errno));
  ::fchmod(fd, files::private_mode(mode));  // the named mode on an older file too, never wider than private
  size_t off = 0;
  // write may take only part of the data, so off moves on by what was accepted; an interrupted
  // call is simply repeated.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("write " + tmp + ": " + std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an empty
  // or partial file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return fail("write " + tmp + ": " + std::strerror(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("rename " + tmp + ": " + std::strerror(e));
  }
  return {};
}

namespace {

// Keeps the order of the input, and the callers take the first entry as the server's own
// certificate. Reading stops at the first block that does not parse; whatever came before it is
// the chain, and an empty result is an error.
Result<std::vector<X509Ptr>> parse_chain(std::string_view pem) {
  auto bio = mem_bio(pem);
  std::vector<X509Ptr> out;
  for (;;) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!x) break;
    out.emplace_back(x);
  }
  ERR_clear_error();  // the end of the input reads as an error
  if (out.empty()) return fail("no certificate found");
  return out;
}

// Certificate times are in UTC, hence timegm and not mktime. An unreadable time becomes 1970,
// which makes reusable treat the certificate as expired.
SysClock::time_point asn1_time(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return SysClock::from_time_t(timegm(&tm));
}

std::string date_text(SysClock::time_point t) {
  std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // tm counts years from 1900 and months from 0, so 125 and 0 print as 2025-01.
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Gives "[a b]" for two items and "[]" for none.
std::string bracketed(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

// A file that cannot be examined gets the default time instead of an error, so its later return
// shows up as a change.
fs::file_time_type mtime(const std::string& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  return ec ? fs::file_time_type{} : t;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Whether the reuse test of start-up keeps this pair: before expiry minus 24 hours
// and holding every wanted name. Logs why not.
bool reusable(const CertPair& pair, const std::vector<std::string>& domains, SysClock::time_point now,
              SysClock::time_point* expires) {
  auto info = inspect_certificate(pair.chain_pem);
  // The 24 hours leave time to renew before clients see an expired certificate: one that ends at
  // noon tomorrow is replaced from noon today. A certificate that does not parse takes the same
  // way.
  if (!info || now >= info->not_after - std::chrono::hours(24)) {
    plain_log("TLS: existing certificate expired or invalid, regenerating");
    return false;
  }
  if (!domainsMatch(info->dns, domains)) {
    plain_log("TLS: TLS_DOMAINS changed, regenerating certificate");
    return false;
  }
  // Set only when the pair is kept; callers that do not need the date pass null.
  if (expires) *expires = info->not_after;
  return true;
}

// The certificate manager itself is started by the HTTP frame once the listeners are
// open; here only its cache folder is made. TLS_CERT/TLS_KEY are never opened in this mode.
Result<TLSSetup> setupACME(const Config& cfg) {
  fs::path dir = fs::path(cfg.data_dir) / "certs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("failed to create cert cache dir: " + ec.message());
  // create_directories follows the umask and leaves an existing folder's mode alone, so the mode
  // is set explicitly; account and certificate keys belong to the owner only.
  if (::chmod(dir.c_str(), 0700) != 0) return fail("failed to create cert cache dir: " + std::string(std::strerror(errno)));
  TLSSetup s;
  s.mode = TLSMode::Auto;
  s.acme_domain = cfg.acme_domain;
  s.acme_cache_dir = dir.string();
  plain_log("TLS: Let's Encrypt enabled for " + cfg.acme_domain);
  // Other ports only cause a warning, since a forwarding rule in front of the server may still
  // make validation work.
  plain_log("TLS: cert cache in " + s.acme_cache_dir + "/");
  // The authority validates from outside on ports 80 (HTTP-01) and 443 (TLS-ALPN-01).
  if (cfg.port != 80 || cfg.tls_port != 443)
    log::warn(fmt::format("TLS: ACME_DOMAIN is set but the server listens on PORT {} and TLS_PORT {}: a public "
                          "certificate authority validates on ports 80 and 443, so set PORT=80 TLS_PORT=443 (or "
                          "forward ports 80 and 443 to these)",
                          cfg.port, cfg.tls_port),
              {{"port", int64_t(cfg.port)}, {"tls_port", int64_t(cfg.tls_port)}});
  return s;
}

Result<TLSSetup> setupManualCert(const Config& cfg) {
  auto pair = load_key_pair(cfg.tls_cert, cfg.tls_key);
  if (!pair) return fail("failed to load TLS cert/key: " + pair.error().message);
  plain_log("TLS: loaded certificate from " + cfg.tls_cert);
  TLSSetup s;
  s.mode = TLSMode::Files;
  // Tells RecheckCertificate to watch the file times and never to overwrite these files with a
  // generated pair.
  s.manual_cert = true;
  s.cert = std::move(*pair);
  s.cert_path = cfg.tls_cert;
  s.key_path = cfg.tls_key;
  s.cert_mtime = mtime(s.cert_path);
  s.key_mtime = mtime(s.key_path);
  return s;
}

// Reuses the pair in the data folder if it loads, is not about to expire and covers the wanted
// names; in any other case it generates a new one over the same paths.
Result<TLSSetup> setupSelfSigned(const Config& cfg) {
  TLSSetup s;
  s.mode = TLSMode::Files;
  s.cert_path = (fs::path(cfg.data_dir) / "qiro.crt").string();
  s.key_path = (fs::path(cfg.data_dir) / "qiro.key").string();
  // The zelto files are taken over only when qiro.crt is absent, so a current certificate is not
  // replaced by them.
  if (!fileExists(s.cert_path)) {
    std::string old_crt = (fs::path(cfg.data_dir) / "zelto.crt").string();
    if (fileExists(old_crt)) {
      (void)::rename(old_crt.c_str(), s.cert_path.c_str());
      (void)::rename((fs::path(cfg.data_dir) / "zelto.key").c_str(), s.key_path.c_str());
      plain_log("Migrating: renamed zelto.crt/key \u2192 qiro.crt/key");
    }
  }
  // Stored in the setup as well, so a later renewal uses the names read at start.
  s.domains = splitAndTrim(env_value("TLS_DOMAINS"));
  if (fileExists(s.cert_path) && fileExists(s.key_path)) {
    // A pair that does not load, for example because key and certificate do not match, is no error
    // here: control falls through to generating a new one.
    if (auto pair = load_key_pair(s.cert_path, s.key_path)) {
      SysClock::time_point expires;
      if (reusable(*pair, s.domains, SysClock::now(), &expires)) {
        plain_log("TLS: reusing existing self-signed certificate (expires " + date_text(expires) + ")");
        s.cert = std::move(*pair);
        return s;
      }
    }
  }
  auto gen = generateSelfSigned(s.cert_path, s.key_path, s.domains);
  if (!gen) return fail(gen.error());
  s.cert = std::move(*gen);
  return s;
}

}  // namespace

// "a.test, ,b.test" gives two names: blanks around items go, and items left empty are dropped.
std::vector<std::string> splitAndTrim(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  for (auto item : str::split(s, ',')) {
    auto t = str::trim(item);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Asks only whether every wanted name is present. Extra names such as localhost do no harm, and an
// empty list matches any certificate. The comparison is exact, so a wildcard does not cover a host
// name under it.
bool domainsMatch(const std::vector<std::string>& cert_dns, const std::vector<std::string>& wanted) {
  for (const auto& w : wanted)
    if (std::find(cert_dns.begin(), cert_dns.end(), w) == cert_dns.end()) return false;
  return true;
}

// The two loopback addresses are put in by hand and come first, so the loop skips them and they
// remain even when the interfaces cannot be listed.
std::vector<std::string> getLocalIPs() {
  std::vector<std::string> out{"127.0.0.1", "::1"};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface may have no address at all, so the null test must come before the family is
    // read.
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET6_ADDRSTRLEN];
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
      if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) out.emplace_back(buf);
    }
  }
  ::freeifaddrs(list);
  return out;
}

// Describes only the first certificate of the chain. Serial and names stay empty when they cannot
// be read, while a text without any certificate is an error.
Result<CertInfo> inspect_certificate(std::string_view chain_pem) {
  auto chain = parse_chain(chain_pem);
  if (!chain) return fail(chain.error());
  X509* leaf = (*chain)[0].get();
  CertInfo info;
  info.not_after = asn1_time(X509_get0_notAfter(leaf));
  info.not_before = asn1_time(X509_get0_notBefore(leaf));
  if (BnPtr sn{ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf), nullptr)}) {
    if (char* h = BN_bn2hex(sn.get())) {
      info.serial_hex = h;
      // The string was allocated by OpenSSL and must go back through its own free function.
      OPENSSL_free(h);
    }
  }
  // Null when the certificate has no such extension, which leaves info.dns empty. IP entries are
  // passed over, so a changed local address does not make domainsMatch fail.
  NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr)));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
      if (n->type != GEN_DNS) continue;
      const ASN1_IA5STRING* d = n->d.dNSName;
      // Built with an explicit length, because an ASN.1 string may contain zero bytes.
      info.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d)),
                            static_cast<size_t>(ASN1_STRING_length(d)));
    }
  }
  return info;
}

// Returns the texts exactly as read, with any intermediate certificates, once the key has been
// checked against the first certificate. The messages name the file at fault where only one is
// concerned.
Result<CertPair> load_key_pair(const std::string& cert_path, const std::string& key_path) {
  auto chain_pem = read_text(cert_path);
  if (!chain_pem) return fail(chain_pem.error());
  auto key_pem = read_text(key_path);
  if (!key_pem) return fail(key_pem.error());
  auto chain = parse_chain(*chain_pem);
  if (!chain) return fail(cert_path + ": " + chain.error().message);
  auto kb = mem_bio(*key_pem);
  KeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) return fail(key_path + ": no private key found (" + ssl_error() + ")");
  // A key from another certificate parses well by itself; without this test the mismatch would
  // surface only when the server uses the pair.
  if (X509_check_private_key((*chain)[0].get(), key.get()) != 1) {
    ERR_clear_error();
    return fail("private key does not match certificate");
  }
  return CertPair{std::move(*chain_pem), std::move(*key_pem)};
}

Result<std::string> read_text_file(const std::string& path) { return read_text(path); }

// The same check as in load_key_pair for a pair already in memory, so its messages carry no path.
Status check_key_pair(const CertPair& pair) {
  auto chain = parse_chain(pair.chain_pem);
  if (!chain) return fail(chain.error());
  auto kb = mem_bio(pair.key_pem);
  KeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) return fail("no private key found (" + ssl_error() + ")");
  if (X509_check_private_key((*chain)[0].get(), key.get()) != 1) {
    ERR_clear_error();
    return fail("private key does not match certificate");
  }
  return {};
}

// Builds a P-256 certificate valid for one year, writes both files and returns the pair as read
// back from disk. Later steps depend on earlier ones: names and key go in before the extensions,
// and the signature comes last.
Result<CertPair> generateSelfSigned(const std::string& cert_path, const std::string& key_path,
                                    const std::vector<std::string>& domains) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail("failed to generate key: " + ssl_error());
  BnPtr serial(BN_new());
  // 128 random bits make a repeated serial practically impossible; clients may reject two
  // certificates with the same issuer and serial, and the issuer name here is constant.
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
    return fail("failed to generate serial number: " + ssl_error());
  std::vector<std::string> ips = getLocalIPs();
  std::vector<std::string> dns{"localhost"};
  for (const auto& d : domains)
    if (!d.empty()) dns.push_back(d);

  X509Ptr x(X509_new());
  auto bad = [](std::string_view what) { return fail("failed to create certificate: " + std::string(what) + ": " + ssl_error()); };
  // X.509 counts versions from zero, so 2 means version 3, which extensions require.
  if (!x || X509_set_version(x.get(), 2) != 1) return bad("version");
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()))) return bad("serial");
  auto now = SysClock::to_time_t(SysClock::now());
  // Starts one hour in the past, so a client whose clock runs a little behind does not reject a
  // fresh certificate.
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), now + 365L * 24 * 3600))
    return bad("validity");
  // The pointer belongs to the certificate and must not be freed. Using the same name as subject
  // and issuer is what marks a certificate as self-issued.
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Qirova Self-Signed"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Qirova"), -1, -1, 0);
  if (X509_set_issuer_name(x.get(), name) != 1 || X509_set_pubkey(x.get(), key.get()) != 1) return bad("names");

  // Subject alternative names: the addresses first, then the DNS names.
  NamesPtr sans(sk_GENERAL_NAME_new_null());
  for (const auto& ip : ips) {
    ASN1_OCTET_STRING* o = a2i_IPADDRESS(ip.c_str());
    // An address that OpenSSL cannot parse is left out and does not stop the generation.
    if (!o) continue;
    GENERAL_NAME* g = GENERAL_NAME_new();
    // set0 hands the value to the name, and the push hands the name to the list, which frees both
    // at the end.
    GENERAL_NAME_set0_value(g, GEN_IPADD, o);
    sk_GENERAL_NAME_push(sans.get(), g);
  }
  for (const auto& d : dns) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, d.data(), static_cast<int>(d.size()));
    GENERAL_NAME* g = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(sans.get(), g);
  }
  if (X509_add1_ext_i2d(x.get(), NID_subject_alt_name, sans.get(), 0, X509V3_ADD_DEFAULT) != 1) return bad("names");
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is given as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_basic_constraints, "critical,CA:FALSE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) return bad("extensions");
    X509_add_ext(x.get(), ext, -1);
    // X509_add_ext stores a copy, so the original is freed on each round.
    X509_EXTENSION_free(ext);
  }
  // The signature covers every field set above, so nothing may change after it. Success returns
  // the signature's length, hence the test for zero or less.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return bad("sign");

  BioPtr cb(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cb.get(), x.get()) != 1) return bad("encode");
  BioPtr kb(BIO_new(BIO_s_mem()));
  // The traditional form of an EC key is SEC 1: "EC PRIVATE KEY".
  if (PEM_write_bio_PrivateKey_traditional(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("failed to marshal key: " + ssl_error());
  // Copies the bytes out, as the BIO owns the buffer and frees it with itself.
  auto text = [](BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    return std::string(p, static_cast<size_t>(n));
  };
  CertPair pair{text(cb.get()), text(kb.get())};
  // The two files are replaced one after the other. If the run stops in between, they no longer
  // match; load_key_pair rejects them at the next start and setupSelfSigned generates both again.
  if (auto st = write_file_atomic(cert_path, pair.chain_pem, 0644); !st)
    return fail("failed to write cert: " + st.error().message);
  if (auto st = write_file_atomic(key_path, pair.key_pem, 0600); !st)
    return fail("failed to write key: " + st.error().message);
  // Reading back proves that the files on disk load and fit together before the server relies on
  // them.
  auto loaded = load_key_pair(cert_path, key_path);
  if (!loaded) return fail("failed to load generated cert: " + loaded.error().message);
  plain_log("TLS: generated self-signed certificate (valid 1 year)");
  plain_log("TLS: SANs: " + bracketed(ips) + " " + bracketed(dns));
  plain_log("TLS: saved to " + cert_path + " / " + key_path);
  return loaded;
}

namespace {

// A certificate without its key (or the reverse) is a mistake, not a wish for a
// self-signed certificate.
Status check_supplied_pair(const Config& cfg) {
  // Equal means both are set or both are empty, and either is fine.
  if (cfg.tls_cert.empty() == cfg.tls_key.empty()) return {};
  auto [set, missing] = cfg.tls_cert.empty() ? std::pair{"TLS_KEY", "TLS_CERT"} : std::pair{"TLS_CERT", "TLS_KEY"};
  return fail(fmt::format("{} is set but {} is not: set both to serve your own certificate, or neither", set, missing));
}

}  // namespace

// Reports bad settings without creating or changing files. With an ACME domain the certificate
// settings are ignored, as in SetupTLS, and the CA file is only tested for being readable, not
// parsed.
Status CheckTLS(const Config& cfg) {
  if (!cfg.acme_domain.empty()) {
    if (cfg.acme_ca_file.empty()) return {};
    if (auto roots = read_text(cfg.acme_ca_file); !roots) return fail("ACME_CA_FILE: " + roots.error().message);
    return {};
  }
  if (auto st = check_supplied_pair(cfg); !st) return st;
  if (cfg.tls_cert.empty()) return {};
  if (auto pair = load_key_pair(cfg.tls_cert, cfg.tls_key); !pair)
    return fail("failed to load TLS cert/key: " + pair.error().message);
  return {};
}

Result<TLSSetup> SetupTLS(const Config& cfg) {
  Result<TLSSetup> r = TLSSetup{};
  // Half a pair is rejected before a mode is chosen; otherwise it would fall through to the
  // self-signed branch. With ACME these settings play no part, so they are not looked at.
  if (cfg.acme_domain.empty())
    if (auto st = check_supplied_pair(cfg); !st) return std::unexpected(st.error());
  if (!cfg.acme_domain.empty()) r = setupACME(cfg);
  else if (!cfg.tls_cert.empty() && !cfg.tls_key.empty()) r = setupManualCert(cfg);
  else if (cfg.tls_auto) r = setupSelfSigned(cfg);
  else return TLSSetup{};
  if (!r) return r;
  // Offered in order of preference, HTTP/2 first. The extra protocol for Auto lets the certificate
  // authority validate over the TLS port itself.
  r->alpn = {"h2", "http/1.1"};
  if (r->mode == TLSMode::Auto) r->alpn.push_back("acme-tls/1");
  // The host part is left empty, so port 443 gives ":443". With TLS off the function has already
  // returned, and these fields keep their defaults.
  r->https_addr = ":" + std::to_string(cfg.tls_port);
  r->http_addr = ":" + std::to_string(cfg.port);
  return r;
}

// 31536000 seconds are 365 days and 86400 are one day. Browsers remember the rule and refuse plain
// HTTP that long, so a certificate from files, which may be withdrawn again, gets the short time.
// No TLS gives an empty string.
std::string HSTSHeader(const TLSSetup& s) {
  switch (s.mode) {
    case TLSMode::Auto: return "max-age=31536000; includeSubDomains";
    case TLSMode::Files: return "max-age=86400";
    default: return "";
  }
}

std::string HTTPSStartMessage(const TLSSetup& s) {
  if (s.mode == TLSMode::Auto) return "starting HTTPS server (Let's Encrypt)";
  if (s.manual_cert) return "starting HTTPS server (manual certificate)";
  return "starting HTTPS server (self-signed)";
}

// Meant to be called again and again; returns a pair only when a new one should be served, and
// nothing when the current one stays. It updates s along with the result, so the next call
// compares against what is now in use.
std::optional<CertPair> RecheckCertificate(TLSSetup& s, SysClock::time_point now) {
  if (s.mode != TLSMode::Files) return std::nullopt;
  if (!s.manual_cert) {
    if (reusable(s.cert, s.domains, now, nullptr)) return std::nullopt;
    auto gen = generateSelfSigned(s.cert_path, s.key_path, s.domains);
    // The old pair stays in s, so the next call finds it due again and makes another attempt.
    if (!gen) {
      log::error("TLS: could not renew the self-signed certificate", {{"error", boost::json::string(gen.error().message)}});
      return std::nullopt;
    }
    s.cert = *gen;
    return gen.value();
  }
  // Taken before the files are read: if they change during the load, the stored times are the
  // older ones and the next call reloads.
  auto cm = mtime(s.cert_path), km = mtime(s.key_path);
  if (cm == s.cert_mtime && km == s.key_mtime) return std::nullopt;
  auto pair = load_key_pair(s.cert_path, s.key_path);
  // The stored times are left alone on failure. When a new certificate is in place but its key is
  // not yet, the load fails on the mismatch and the next call tries again.
  if (!pair) {
    log::error("TLS: failed to reload certificate", {{"path", boost::json::string(s.cert_path)},
                                                      {"error", boost::json::string(pair.error().message)}});
    return std::nullopt;
  }
  s.cert_mtime = cm;
  s.key_mtime = km;
  s.cert = *pair;
  plain_log("TLS: reloaded certificate from " + s.cert_path);
  return pair.value();
}

}  // namespace qirova::config
