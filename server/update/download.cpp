/*
 * Fetches one release file, with GitHub as a second source, and leaves it on disk either staged or
 * set aside. download_update validates the request, takes the download lock, refuses if an earlier
 * file still waits, then runs each planned attempt through download, hashing, checksum comparison
 * and signature check. Progress lives in an immutable record behind an atomic pointer plus a
 * separate byte counter, so readers take snapshots without the lock. The order of steps matters: a
 * file gets its staged name only after both checks pass.
 */
#include "update/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <vector>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "common/encoding.h"
#include "common/log.h"
#include "outbound/https_client.h"
#include "update/endpoints.h"
#include "update/signature.h"
#include "update/source.h"
#include "update/staged_files.h"
#include "update/versions.h"

namespace qirova::update {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Readers load the pointer and see one whole record; a change publishes a new object instead of
// editing this one.
std::atomic<std::shared_ptr<const DownloadState>> g_state{std::make_shared<const DownloadState>()};
// Kept outside the record so that each received chunk costs one atomic add, not a copy of the
// whole record.
std::atomic<int64_t> g_written{0};
std::mutex g_download_mu;

json::value jtext(std::string_view s) { return json::value(json::string(s)); }

std::string strip_pre(const std::string& tag) { return tag.ends_with("-pre") ? tag.substr(0, tag.size() - 4) : tag; }

std::string errno_text(int e) { return std::strerror(e); }

struct AttemptOk {
  int64_t written = 0, total = -1;
};
// How an attempt failed, for two audiences: message goes into the HTTP answer, state into the
// progress record. retryable says whether the next source may be tried.
struct AttemptFailure {
  int status = 500;
  std::string code = "INTERNAL_ERROR", message, state;
  int64_t total = 0;
  bool retryable = true;
};
struct Attempt {
  std::string url, source;
};

// Publishes the current record changed by `fn`.
template <class F>
void update_state(F&& fn) {
  // Load, change and store are separate steps, so two writers at once could lose a change.
  // download_update avoids that by holding the download lock for its whole run.
  DownloadState s = snapshot_download_state();
  fn(s);
  store_download_state(std::move(s));
}

void finish_state(std::string_view phase, std::string_view code, std::string_view error, int64_t total) {
  update_state([&](DownloadState& s) {
    s.in_progress = false;
    s.phase = std::string(phase);
    s.finished_at = time::now();
    s.error_code = std::string(code);
    s.last_error = std::string(error);
    // Zero or the -1 of an undeclared length leaves the recorded total as it was.
    if (total > 0) s.total = total;
  });
}

// Writes all of `len` bytes; false on failure (errno set).
bool write_all(int fd, const char* p, size_t len) {
  while (len > 0) {
    // write may take fewer bytes than asked: of 16384 bytes it might accept 4096, and the loop
    // goes on with the other 12288. An interrupted call is simply repeated.
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= size_t(n);
  }
  return true;
}

std::string duration_text(std::chrono::milliseconds d) {
  // Whole seconds only: 90 s gives "1m30s", 30 minutes give "30m0s", and anything under a second
  // gives "0m0s".
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return fmt::format("{}m{}s", s / 60, s % 60);
}

// One attempt into `tmp`; on success the file is closed and complete.
std::expected<AttemptOk, AttemptFailure> download_attempt(const Attempt& a, const std::string& tmp, bool another_follows,
                                                          const std::vector<std::string>& origins) {
  const Timings& tm = timings();
  // The callbacks below record what happened in these locals, and the code after perform turns
  // them into one result.
  int fd = -1;
  int head_status = 0;
  int64_t declared = -1, written = 0;
  bool too_large = false;
  int create_errno = 0, write_errno = 0;

  outbound::Request req;
  req.url = a.url;
  req.headers = {{"User-Agent", user_agent()}};
  req.timeout = tm.attempt_deadline;
  req.idle_timeout = tm.idle;
  // A first source that is slow to answer is given up early because another is waiting; the last
  // attempt leaves this limit unset.
  if (another_follows) req.header_timeout = tm.header;
  req.redirect_check = [&origins](const std::string& t, int n) { return check_redirect(t, n, origins); };
  req.on_head = [&](const outbound::Head& h) {
    // Saved before the refusal, because the status is needed later to report "HTTP 404" and the
    // like instead of a general request error.
    head_status = h.status;
    if (h.status != 200) return false;
    declared = h.content_length;
    update_state([&](DownloadState& s) { s.total = declared; });
    // Refuses an oversized file by its declared length, before the temporary file is even created.
    if (declared > kMaxDownload) {
      too_large = true;
      return false;
    }
    // O_TRUNC drops whatever an earlier attempt left under the same name. The execute bits are
    // added later, in stage_verified.
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      create_errno = errno;
      return false;
    }
    return true;
  };
  req.on_data = [&](const char* p, size_t n) {
    // The declared length may be absent or wrong, so the real count is checked too, before
    // writing. A file of exactly 512 MiB passes; one byte more does not.
    if (written + int64_t(n) > kMaxDownload) {
      too_large = true;
      return false;
    }
    if (!write_all(fd, p, n)) {
      // Saved at once, since later calls may overwrite errno.
      write_errno = errno;
      return false;
    }
    written += int64_t(n);
    // Relaxed order is enough: the counter is for display, and no other data is published through
    // it.
    g_written.fetch_add(int64_t(n), std::memory_order_relaxed);
    return true;
  };
  auto r = outbound::perform(req);
  // An empty body of a 200 answer still makes the file.
  if (r && r->status == 200 && fd < 0 && create_errno == 0) {
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) create_errno = errno;
  }
  // Closed before any outcome is judged, because close can report a write error that the earlier
  // writes did not.
  bool close_failed = fd >= 0 && ::close(fd) != 0;
  // Builds a retryable failure and removes the partial file, but only if this attempt opened it.
  auto failure = [&](int status, std::string code, std::string message, std::string state) {
    if (fd >= 0) ::unlink(tmp.c_str());
    return std::unexpected(AttemptFailure{status, std::move(code), std::move(message), std::move(state),
                                          declared, true});
  };
  // Not retryable: a file that cannot be created locally would fail for the next source as well.
  // The checks from here on go from the most specific cause to the most general, because a
  // callback that returned false also stops the request.
  if (create_errno) {
    auto f = AttemptFailure{500, "INTERNAL_ERROR", "Failed to create file: " + errno_text(create_errno),
                            errno_text(create_errno), declared, false};
    return std::unexpected(f);
  }
  if (too_large) return failure(500, "INTERNAL_ERROR", "Download is larger than 512 MiB", "download is larger than 512 MiB");
  if (head_status != 0 && head_status != 200)
    return failure(500, "INTERNAL_ERROR", fmt::format("Download returned HTTP {}", head_status),
                   fmt::format("HTTP {}", head_status));
  if (!r) {
    const std::string& code = r.error().code;
    if (fd < 0) {  // nothing of the body yet: the request itself failed
      return failure(500, "INTERNAL_ERROR", "Failed to download update: " + r.error().message, r.error().message);
    }
    if (code == "idle_timeout")
      return failure(504, "IDLE_TIMEOUT", fmt::format("Download stalled (no bytes for {})", duration_text(tm.idle)),
                     "no bytes received within idle window");
    if (code == "timeout")
      return failure(504, "DOWNLOAD_TIMEOUT",
                     fmt::format("Download exceeded {} timeout", duration_text(tm.attempt_deadline)),
                     "total timeout exceeded");
    // A failed local write, such as a full disk, is the real cause, so it goes before the
    // request's own error text.
    std::string why = write_errno ? errno_text(write_errno) : r.error().message;
    return failure(500, "INTERNAL_ERROR", "Failed to write update file: " + why, why);
  }
  if (r->status != 200)  // a redirect without a Location, or an answer the head callback never saw
    return failure(500, "INTERNAL_ERROR", fmt::format("Download returned HTTP {}", r->status),
                   fmt::format("HTTP {}", r->status));
  if (close_failed) return failure(500, "INTERNAL_ERROR", "Failed to write update file: " + errno_text(errno), "close failed");
  return AttemptOk{written, declared};
}

// The published hash, or the reason there is none: an empty code means hash can be compared,
// otherwise code and message say what failed. anchor names where the hash came from and is used
// for logging.
struct Expected {
  std::string hash, code, message, anchor;
};

Result<std::string> fetch_small(const std::string& url, size_t limit, const std::vector<std::string>& origins,
                                int* status) {
  outbound::Request req;
  req.url = url;
  req.headers = {{"User-Agent", user_agent()}};
  req.timeout = timings().hash_fetch;
  req.max_body = limit;
  req.redirect_check = [&origins](const std::string& t, int n) { return check_redirect(t, n, origins); };
  auto r = outbound::perform(req);
  if (!r) return std::unexpected(r.error());
  *status = r->status;
  // Truncation is reported under the code "read", which callers treat as an answer that arrived
  // but was too big. A limit of 65536 gives "larger than 64 KiB". The status is already set at
  // this point, so callers can report a bad status first.
  if (r->truncated) return fail("read", fmt::format("larger than {} KiB", limit / 1024));
  return std::move(r->body);
}

Expected github_sha256(const std::string& tag, const std::string& asset, const std::vector<std::string>& origins) {
  int status = 0;
  auto body = fetch_small(code_host_download_url(tag, "SHA256SUMS.txt"), kChecksumFileLimit, origins, &status);
  Expected e{"", "", "", "github-sha256sums"};
  // Tested in order: no answer at all, wrong status, too large, asset not listed. An oversized
  // error page is therefore reported by its HTTP status and not by its size.
  if (!body && body.error().code != "read") {
    e.code = "CHECKSUM_DOWNLOAD_FAILED";
    e.message = "Failed to download checksum file: " + body.error().message;
  } else if (status != 200) {
    e.code = "CHECKSUM_DOWNLOAD_FAILED";
    e.message = fmt::format("Checksum download returned HTTP {}", status);
  } else if (!body) {
    e.code = "CHECKSUM_DOWNLOAD_FAILED";
    e.message = "Failed to read checksum file: checksum file is " + body.error().message;
  } else if (e.hash = sha256_sums_lookup(*body, asset); e.hash.empty()) {
    e.code = "CHECKSUM_NOT_FOUND";
    e.message = "No checksum found for " + asset;
  }
  return e;
}

// For an R2 file the manifest is fetched again and its hash used if an entry fits. If the fetch
// fails or nothing fits, the checksum file on GitHub decides instead.
Expected expected_sha256(const Attempt& a, const std::string& tag, const std::string& asset, const UpdateSource& src,
                         const PlatformAsset& pa) {
  if (a.source == "r2") {
    if (auto m = fetch_update_manifest(src, pa, timings().hash_fetch)) {
      // Both channels are searched whatever the pre-release setting is, since the tag has already
      // been chosen by the request.
      for (const auto* ch : {&m->stable, &m->pre}) {
        if (!*ch || !(*ch)->release) continue;
        const ManifestRelease& rel = *(*ch)->release;
        // Tag, name and URL must all agree, so a manifest that has moved on to a newer release
        // cannot lend its hash to this file.
        if (rel.tag == tag && rel.asset.name == asset && rel.asset.url == a.url)
          return Expected{rel.asset.sha256, "", "", "r2-manifest"};
      }
    }
  }
  return github_sha256(tag, asset, src.release_origins);
}

// SIGNATURE_MISSING / SIGNATURE_INVALID, or "" when a release key signed this file.
std::pair<std::string, std::string> check_signature(const Attempt& a, const std::string& tag, const std::string& asset,
                                                    int64_t size, const std::string& sha,
                                                    const std::vector<std::string>& origins) {
  int status = 0;
  // The signature is fetched from beside the file, at the same URL plus ".sig", so each source has
  // to carry its own copy.
  auto body = fetch_small(a.url + ".sig", kSignatureFileLimit, origins, &status);
  if (!body && body.error().code != "read")
    return {"SIGNATURE_MISSING", "Failed to download release signature: " + body.error().message};
  if (status != 200) return {"SIGNATURE_MISSING", fmt::format("Release signature download returned HTTP {}", status)};
  if (!body) return {"SIGNATURE_INVALID", "Release signature file is larger than 4 KiB"};
  auto sig = decode_signature_file(*body);
  if (!sig) return {"SIGNATURE_INVALID", "Release signature is malformed: " + sig.error().message};
  // The signed text is built from tag, asset name, size and hash, so a valid signature for another
  // release or asset does not fit. Size and hash are those of the received file, not the published
  // values.
  if (!verify_ed25519_any(signed_release_text(tag, asset, size, sha), *sig, release_keys()))
    return {"SIGNATURE_INVALID", "Release signature does not match any release key"};
  return {"", ""};
}

}  // namespace

// One shared, changeable object: a changed value applies to whatever reads it afterwards.
Timings& timings() {
  static Timings t;
  return t;
}

DownloadState snapshot_download_state() {
  DownloadState s = *g_state.load();
  // The live counter replaces whatever written held in the stored record, so that stored field
  // never reaches a reader through this function.
  s.written = g_written.load(std::memory_order_relaxed);
  return s;
}
void store_download_state(DownloadState s) { g_state.store(std::make_shared<const DownloadState>(std::move(s))); }
void reset_download_state() {
  g_written.store(0);
  store_download_state(DownloadState{});
}
void expire_finished_download_state() {
  // The pointer loaded here also serves as the expected value of the exchange below, which ties
  // the reset to the very record that was examined.
  auto cur = g_state.load();
  if (cur->in_progress || (cur->phase != "completed" && cur->phase != "failed")) return;
  if (cur->finished_at == time::TimePoint{}) return;
  // With the default window of 300 s, a record finished 300 s ago still stays and one finished 301
  // s ago is reset.
  if (time::now() - cur->finished_at <= timings().progress_reset) return;
  // Only the record read here goes back to idle; one a download just published stays.
  auto idle = std::make_shared<const DownloadState>();
  if (g_state.compare_exchange_strong(cur, idle)) g_written.store(0);
}

std::mutex& download_lock() { return g_download_mu; }

// "details" is present even when the caller passes none, as an empty object, and check_update adds
// its manifest warning there.
Answer error_answer(int status, std::string_view code, std::string_view message, json::object details) {
  json::object err;
  err["code"] = code;
  err["message"] = message;
  err["details"] = std::move(details);
  json::object body;
  body["error"] = std::move(err);
  return {status, std::move(body)};
}

// Streams the file through the digest, so memory use stays at one 1 MiB buffer whatever the file
// size. The error codes "open" and "read" are told apart by download_update when it words its
// answer.
Result<std::string> sha256_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open", errno_text(errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Frees the digest context on every return, including the early one after a failed read; the
  // descriptor is closed by hand.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept aside because close may change errno before the text is made.
      int e = errno;
      ::close(fd);
      return fail("read", errno_text(e));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), size_t(n));
  }
  ::close(fd);
  unsigned char out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return enc::hex(std::string_view(reinterpret_cast<char*>(out), len));
}

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives one or two attempts: the requested URL under its class, then the GitHub URL for the same
// tag and asset. If the request already names the GitHub URL there is just one, which counts as
// the last and gets no fallback.
std::vector<Attempt> plan_attempts(const std::string& url, const std::string& cls, const std::string& tag,
                                   const std::string& asset) {
  std::vector<Attempt> out{{url, cls}};
  std::string gh = code_host_download_url(tag, asset);
  if (gh != url) out.push_back({gh, "github"});
  return out;
}

// Refusals that leave the progress record as it is (step checks before the start).
std::optional<Answer> staged_state_refusal(const StagedPaths& p) {
  // A staged or set-aside file must be applied or discarded first, so a new download never
  // replaces one still waiting for a decision.
  if (file_exists(p.next)) {
    std::string msg = file_exists(p.verified)
                          ? "A verified update is awaiting Apply. Apply or DELETE /admin/update/download first."
                          : "A previously downloaded update is staged. Apply or DELETE /admin/update/download first.";
    return error_answer(409, "VERIFIED_PENDING_APPLY", msg);
  }
  if (file_exists(p.unverified))
    return error_answer(409, "UNVERIFIED_PENDING",
                        "A previously downloaded update failed verification. Discard it first.");
  (void)remove_if_present(p.tmp);
  (void)remove_if_present(p.verified + ".tmp");
  // A marker without its binary is a leftover. If it stayed, it would vouch for whatever is staged
  // next, so failing to remove it stops the download, unlike the temporary files above.
  if (auto st = remove_if_present(p.verified); !st)
    return error_answer(500, "INTERNAL_ERROR", "Failed to clear a leftover verification marker: " + st.error().message);
  return std::nullopt;
}

// Ends a download on a local error. The record gets the bare reason and the answer gets it with
// the prefix; the 0 keeps the total already recorded.
Answer fail_internal(const std::string& tmp, const std::string& prefix, const std::string& why) {
  (void)remove_if_present(tmp);
  finish_state("failed", "INTERNAL_ERROR", why, 0);
  return error_answer(500, "INTERNAL_ERROR", prefix + why);
}

// Moves a checked file into `.new` with its marker.
Answer stage_verified(const StagedPaths& p, const Attempt& a, const DownloadRequest& req, const std::string& version,
                      const std::string& sha, const Expected& exp, int64_t size) {
  // Set before the rename, so the staged name never appears without its execute bits.
  if (::chmod(p.tmp.c_str(), 0755) != 0) return fail_internal(p.tmp, "Failed to set permissions: ", errno_text(errno));
  if (auto st = durable_rename(p.tmp, p.next); !st)
    return fail_internal(p.tmp, "Failed to install staged binary: ", st.error().message);
  // Written after the rename, so a crash in between leaves a binary without a marker and not a
  // marker without a binary. A failed write is logged, and the answer still says verified.
  if (auto st = write_file_atomic(p.verified, sha, 0644); !st)
    log::warn("[update] could not write the verification marker", {{"error", jtext(st.error().message)}});
  finish_state("completed", "", "", size);
  log::info("update downloaded and verified",
            {{"source", jtext(a.source)}, {"anchor", jtext(exp.anchor)}, {"tag", jtext(req.tag)}});
  json::object o;
  o["success"] = true;
  o["verified"] = true;
  o["version"] = version;
  o["sha256"] = sha;
  o["expected_hash"] = exp.hash;
  o["size"] = size;
  return {200, std::move(o)};
}

// Keeps a file that failed verification under its own name for the administrator to decide on. The
// answer is 200 with success true, because the transfer worked, and verified false with the
// reason. While the file stays there, staged_state_refusal turns new downloads away.
Answer set_aside(const StagedPaths& p, const Attempt& a, const DownloadRequest& req, const std::string& version,
                 const std::string& sha, const Expected& exp, const std::string& code, const std::string& message,
                 int64_t size) {
  // If the rename fails the file is deleted, and unverified_kept tells the client that nothing is
  // left to discard.
  bool kept = bool(durable_rename(p.tmp, p.unverified));
  if (!kept) (void)remove_if_present(p.tmp);
  finish_state("failed", code, message, size);
  log::warn("update download failed verification",
            {{"source", jtext(a.source)}, {"anchor", jtext(exp.anchor)}, {"reason", jtext(code)}});
  json::object o;
  o["success"] = true;
  o["verified"] = false;
  o["reason"] = code;
  o["message"] = message;
  // Under any other code there is either no published hash or one that matched, so only a mismatch
  // has a differing value to show.
  o["expected_hash"] = code == "CHECKSUM_MISMATCH" ? exp.hash : "";
  o["actual_hash"] = sha;
  o["asset_name"] = req.asset_name;
  o["tag"] = req.tag;
  o["version"] = version;
  o["sha256"] = sha;
  o["size"] = size;
  o["checksums_url"] = code_host_download_url(req.tag, "SHA256SUMS.txt");
  o["release_url"] = code_host_release_page(req.tag);
  o["unverified_kept"] = kept;
  return {200, std::move(o)};
}

}  // namespace

Answer download_update(const DownloadRequest& req, const std::string& exe,
                       const std::function<void(const std::string&)>& audit) {
  UpdateSource src = resolve_update_manifest_source();
  if (!src.warning.empty()) log::warn("update download: " + src.warning);
  PlatformAsset pa = current_platform_asset();
  // Request checks come before the lock, so a bad request is answered even during a running
  // download and leaves its progress alone.
  if (auto st = validate_download_target(req.tag, req.asset_name, pa); !st)
    return error_answer(400, "UPDATE_URL_NOT_ALLOWED", st.error().message);
  auto cls = classify_download_url(req.download_url, req.tag, req.asset_name, src.release_origins);
  if (!cls)
    return error_answer(400, "UPDATE_URL_NOT_ALLOWED", "download_url is not an allowed update source for this tag and asset");
  auto attempts = plan_attempts(req.download_url, *cls, req.tag, req.asset_name);

  // Held until the function returns, on every path. A second caller gets 409 at once instead of
  // waiting for a transfer that may last many minutes.
  std::unique_lock lk(download_lock(), std::try_to_lock);
  if (!lk.owns_lock()) return error_answer(409, "DOWNLOAD_IN_PROGRESS", "Another download is already in progress");
  StagedPaths p(exe);
  if (auto refusal = staged_state_refusal(p)) return std::move(*refusal);

  const std::string version = strip_pre(req.tag);
  // Zeroed before the new record is published, so a reader does not see the last download's byte
  // count beside the new version.
  g_written.store(0);
  DownloadState start;
  start.in_progress = true;
  start.phase = "downloading";
  start.started_at = time::now();
  start.version = version;
  store_download_state(std::move(start));
  // Runs once per started download, after all refusals and before the first attempt, so a fallback
  // to GitHub adds no second row.
  audit("version: " + version);

  for (size_t i = 0; i < attempts.size(); ++i) {
    const Attempt& a = attempts[i];
    // With two attempts this is false for i = 0 and true for i = 1; it decides whether a failure
    // is final.
    const bool last = i + 1 == attempts.size();
    if (i > 0) {
      g_written.store(0);
      update_state([](DownloadState& s) { s.phase = "downloading"; s.total = 0; });
    }
    auto r = download_attempt(a, p.tmp, !last, src.release_origins);
    if (!r) {
      const AttemptFailure& f = r.error();
      if (!f.retryable || last) {
        finish_state("failed", f.code, f.state, f.total);
        return error_answer(f.status, f.code, f.message);
      }
      log::warn("update download failed, trying GitHub", {{"source", jtext(a.source)}, {"error", jtext(f.state)}});
      continue;
    }
    update_state([](DownloadState& s) { s.phase = "verifying"; });
    // Hashes the file as read back from disk, so damage on the way to disk shows up as well.
    auto sha = sha256_file(p.tmp);
    if (!sha)
      return fail_internal(p.tmp, sha.error().code == "open" ? "Failed to open downloaded file: " : "Failed to compute checksum: ",
                           sha.error().message);
    Expected exp = expected_sha256(a, req.tag, req.asset_name, src, pa);
    std::string code = exp.code, message = exp.message;
    // Only the published hash needs folding; sha256_file already returns lower case.
    if (code.empty() && lower(exp.hash) != *sha) {
      code = "CHECKSUM_MISMATCH";
      message = "Checksum verification failed";
    }
    // A mismatch is the one verification failure that moves on to the next source. A missing
    // checksum or a bad signature ends the download and the file is set aside.
    if (code == "CHECKSUM_MISMATCH" && !last) {
      (void)remove_if_present(p.tmp);
      log::warn("update download: checksum mismatch, trying GitHub", {{"source", jtext(a.source)}, {"anchor", jtext(exp.anchor)},
                                                                      {"expected", jtext(exp.hash)}, {"actual", jtext(*sha)}});
      continue;
    }
    // Reached with an empty code only when the hashes agree, so the signature is an additional
    // condition and not an alternative to the checksum.
    if (code.empty()) std::tie(code, message) = check_signature(a, req.tag, req.asset_name, r->written, *sha, src.release_origins);
    if (code.empty()) return stage_verified(p, a, req, version, *sha, exp, r->written);
    return set_aside(p, a, req, version, *sha, exp, code, message, r->written);
  }
  return fail_internal(p.tmp, "Failed to download update: ", "no attempt");  // not reached: the last attempt answers
}

}  // namespace qirova::update
