// Update check, download, verification and staging from outside: a copy of the
// binary in a temporary folder, a fake release source over HTTPS on 127.0.0.1
// whose files are signed with a test key, and the routes over real HTTP.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/crypto.h"
#include "common/encoding.h"
#include "db/sqlite.h"
#include "testutil/accounts.h"
#include "testutil/fake_https.h"
#include "testutil/test_server.h"
#include "update/endpoints.h"
#include "update/signature.h"
#include "update/source.h"

using namespace qirova;
using testutil::Account;
using testutil::FakeHttps;
using testutil::TestServer;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Far above the B2.6.62 that the server under test reports, so a check has something to offer.
const std::string kTag = "B9.9.9";
const std::string kBuild = "0123456789ab";

std::string asset_name(const std::string& tag = kTag) { return update::current_platform_asset().prefix + tag; }

// Release bytes of a given flavour (never an executable anyone runs).
std::string release_bytes(const std::string& tag, char fill) {
  // The fill character changes the hash but not the length, so two flavours of one tag can be told
  // apart by their contents and not by their size.
  std::string b = "#!/bin/false\n# release " + tag + "\n";
  b.append(300 * 1024, fill);
  return b;
}

// One fake source and one server are shared by the whole suite, because starting them is slow. A
// test that changes what the fake serves must put it back, and each test begins by discarding
// staged files.
struct Fixture : ::testing::Test {
  static inline std::unique_ptr<FakeHttps> fake;
  static inline std::unique_ptr<TestServer> server;
  static inline Account owner, member;
  static inline std::string pubkey_b64;
  static inline fs::path key_pem;

  // The order matters: the fake supplies the folder for the key and the origin used in every
  // address, publish signs with that key, and env passes both the origin and the public key to the
  // server.
  static void SetUpTestSuite() {
    auto f = FakeHttps::start();
    ASSERT_TRUE(f) << f.error().message;
    fake = std::move(*f);
    key_pem = fake->work_dir() / "release.pem";
    ASSERT_TRUE(testutil::run_program("/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", key_pem.string()}));
    auto der = testutil::run_program("/usr/bin/openssl", {"pkey", "-in", key_pem.string(), "-pubout", "-outform", "DER"});
    ASSERT_TRUE(der);
    // An Ed25519 public key in DER is a 12-byte header followed by the 32 raw key bytes, so the
    // tail is the key itself.
    pubkey_b64 = enc::base64(der->substr(der->size() - 32));
    publish(kTag, release_bytes(kTag, 'a'));
    auto s = TestServer::start({.env = env(true), .copy_binary = true});
    ASSERT_TRUE(s) << s.error().message;
    server = std::move(*s);
    owner = testutil::sign_up(*server, "owner1", "10.7.0.1");
    member = testutil::sign_up(*server, "member1", "10.7.0.2");
  }
  // The server goes first, so it never runs without the source it was pointed at.
  static void TearDownTestSuite() {
    server.reset();
    fake.reset();
  }
  // Without this, a verified file left by one test would make the next download answer 409. The
  // reply is ignored, as there may be nothing to discard.
  void SetUp() override { discard(); }

  // Leaving out the key gives a server that can reach the fake source but cannot confirm its
  // signatures.
  static testutil::Env env(bool with_key) {
    testutil::Env e{{"QIRO_TEST_RELEASE_ORIGIN", fake->origin()}, {"QIRO_TEST_LOOPBACK_CA_FILE", fake->ca_file().string()}};
    if (with_key) e["QIRO_TEST_RELEASE_PUBKEY"] = pubkey_b64;
    return e;
  }

  static std::string r2_path(const std::string& tag) { return "v/" + tag + "/" + kBuild + "/" + asset_name(tag); }
  // One fake plays both hosts; the repository path "test/server" is what marks an address as the
  // code host's.
  static std::string gh_path(const std::string& tag, const std::string& file) {
    return "test/server/releases/download/" + tag + "/" + file;
  }
  static std::string r2_url(const std::string& tag) { return fake->origin() + "/" + r2_path(tag); }
  static std::string gh_url(const std::string& tag) { return fake->origin() + "/" + gh_path(tag, asset_name(tag)); }

  // Signs the short text naming tag, file, size and hash, not the file itself. A signature
  // therefore cannot be moved to another tag or name, even for the same bytes.
  static std::string sign(const std::string& tag, const std::string& bytes) {
    fs::path msg = fake->work_dir() / "msg", sig = fake->work_dir() / "sig";
    std::string text = update::signed_release_text(tag, asset_name(tag), int64_t(bytes.size()), crypto::sha256_hex(bytes));
    // "../msg" lands one level above the served root, in the work folder where openssl is told to
    // read it.
    fake->put("../msg", text);
    auto r = testutil::run_program("/usr/bin/openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", key_pem.string(), "-in",
                                                        msg.string(), "-out", sig.string()});
    // The ASSERT macros return without a value, so a function that returns a string has to use
    // EXPECT.
    EXPECT_TRUE(r);
    return enc::base64(testutil::read_file(sig)) + "\n";
  }

  // The same signed file on both hosts, listed by the manifest and the checksum file.
  static void publish(const std::string& tag, const std::string& bytes) {
    std::string sig = sign(tag, bytes);
    std::string sha = crypto::sha256_hex(bytes);
    fake->put(r2_path(tag), bytes);
    fake->put(r2_path(tag) + ".sig", sig);
    fake->put(gh_path(tag, asset_name(tag)), bytes);
    fake->put(gh_path(tag, asset_name(tag)) + ".sig", sig);
    fake->put(gh_path(tag, "SHA256SUMS.txt"), sha + "  " + asset_name(tag) + "\n");
    // Other tags stop here with their files, signatures and checksum file in place, but in neither
    // the manifest nor the release list. That way the update check goes on offering B9.9.9
    // whichever tests ran before.
    if (tag != kTag) return;
    json::object asset{{"name", asset_name(tag)}, {"url", r2_url(tag)}, {"githubUrl", gh_url(tag)},
                       {"size", bytes.size()}, {"sha256", sha}};
    json::object stable{{"tag", tag}, {"prerelease", false}, {"version", tag}, {"build", kBuild},
                        {"releaseNotes", "notes"}, {"releaseDate", "2026-12-01"},
                        {"assets", json::object{{update::current_platform_asset().manifest_key, asset}}}};
    // There is no "pre" member at all here, so the stable entry is the only candidate.
    fake->put("channels/index.json", json::serialize(json::object{{"schema", 1}, {"channels", {{"stable", stable}}}}));
    json::array list{json::object{{"tag_name", tag}, {"body", "gh notes"}, {"published_at", "2026-12-01T00:00:00Z"},
                                  {"assets", json::array{json::object{{"name", asset_name(tag)}, {"size", bytes.size()},
                                                                      {"browser_download_url", gh_url(tag)}}}}}};
    fake->put("repos/test/server/releases", json::serialize(list));
  }

  // Without `s` the request goes to the shared server. An account belongs to the server it signed
  // up on, so a call to another server needs that server's account.
  static testutil::HttpResponse call(const std::string& method, const std::string& path, const Account& who,
                                     std::optional<std::string> body = std::nullopt, const TestServer* s = nullptr) {
    return testutil::call_as(s ? *s : *server, method, path, who, std::move(body));
  }
  static json::value download_body(const std::string& url, const std::string& tag, const std::string& asset) {
    return json::object{{"download_url", url}, {"asset_name", asset}, {"tag", tag}};
  }
  static testutil::HttpResponse download(const std::string& url, const std::string& tag = kTag,
                                         const TestServer* s = nullptr, const Account* who = nullptr) {
    return call("POST", "/api/admin/update/download", who ? *who : owner,
                json::serialize(download_body(url, tag, asset_name(tag))), s);
  }
  static void discard() { call("DELETE", "/api/admin/update/download", owner); }
  // Staged files carry the executable's full path plus a suffix, the same scheme that StagedPaths
  // uses.
  static std::string staged(const char* suffix) { return server->exe().string() + suffix; }

  static std::vector<std::pair<std::string, std::string>> audit_rows(const TestServer& s, const std::string& action) {
    std::vector<std::pair<std::string, std::string>> out;
    // This opens the database the running server is using, hence the busy timeout that waits up to
    // five seconds for a lock. Rows come oldest first, so back() is the latest.
    auto d = db::Db::open((s.data_dir() / "qiro.db").string());
    EXPECT_TRUE(d);
    if (!d) return out;
    (void)(*d)->exec_script("PRAGMA busy_timeout=5000");
    (void)(*d)->query("SELECT actor_id, details FROM audit_logs WHERE action = ? ORDER BY id",
                      [&](const db::Row& r) { out.emplace_back(r.text(0), r.text(1)); }, action);
    return out;
  }
};

json::value body(const testutil::HttpResponse& r) { return testutil::json_body(r); }
// Wraps the text as a JSON string, so that a failed comparison prints both sides as JSON.
json::value js(const std::string& s) { return json::string(s); }
// Gives an empty string when the reply has no error object, so a wrong reply fails the comparison
// instead of throwing.
std::string err_code(const testutil::HttpResponse& r) {
  auto b = body(r);
  return b.is_object() && b.as_object().contains("error") ? std::string(b.at("error").at("code").as_string()) : "";
}
std::string err_msg(const testutil::HttpResponse& r) {
  auto b = body(r);
  return b.is_object() && b.as_object().contains("error") ? std::string(b.at("error").at("message").as_string()) : "";
}

}  // namespace

TEST_F(Fixture, CheckOffersTheManifestReleaseThenFallsBackToTheCodeHost) {
  auto r = call("GET", "/api/admin/update/check", owner);
  ASSERT_EQ(r.status, 200) << r.body;
  auto b = body(r).as_object();
  EXPECT_EQ(b.at("available"), true);
  EXPECT_EQ(b.at("source"), "r2");
  EXPECT_EQ(b.at("tag"), js(kTag));
  EXPECT_EQ(b.at("latest_version"), js(kTag));
  EXPECT_EQ(b.at("download_url"), js(r2_url(kTag)));
  EXPECT_EQ(b.at("download_url_fallback"), js(gh_url(kTag)));
  EXPECT_EQ(b.at("asset_name"), js(asset_name()));
  // An account that is signed in but is not the owner gets no release information.
  EXPECT_EQ(call("GET", "/api/admin/update/check", member).status, 403);

  // Kept so it can be written back at the end; the fake is shared, and later tests need the
  // manifest.
  std::string manifest = testutil::read_file(fake->root() / "channels/index.json");
  // With the manifest gone, the server has to find the same release in the code host's list, and
  // there is no second address left to fall back on.
  fake->remove("channels/index.json");
  r = call("GET", "/api/admin/update/check", owner);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r).at("source"), "github");
  EXPECT_EQ(body(r).at("available"), true);
  EXPECT_EQ(body(r).at("download_url"), js(gh_url(kTag)));

  // The checksum file lists the running file: nothing to offer.
  std::string sums = testutil::read_file(fake->root() / gh_path(kTag, "SHA256SUMS.txt"));
  // The tag still says B9.9.9, but its listed hash is that of the running executable. Equal bytes
  // outweigh the higher version, so nothing is available.
  std::string running = crypto::sha256_hex(testutil::read_file(server->exe()));
  fake->put(gh_path(kTag, "SHA256SUMS.txt"), running + "  " + asset_name() + "\n");
  r = call("GET", "/api/admin/update/check", owner);
  EXPECT_EQ(body(r).at("available"), false) << r.body;
  EXPECT_EQ(body(r).at("source"), "github");
  // Both files must be restored, or later downloads of this tag would be compared with the wrong
  // hash.
  fake->put(gh_path(kTag, "SHA256SUMS.txt"), sums);
  fake->put("channels/index.json", manifest);
}

TEST_F(Fixture, VerifiedDownloadIsStagedThenDiscarded) {
  auto r = download(r2_url(kTag));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string bytes = release_bytes(kTag, 'a');
  auto b = body(r).as_object();
  EXPECT_EQ(b.at("success"), true);
  EXPECT_EQ(b.at("verified"), true);
  EXPECT_EQ(b.at("version"), js(kTag));
  EXPECT_EQ(b.at("sha256"), js(crypto::sha256_hex(bytes)));
  EXPECT_EQ(b.at("expected_hash"), js(crypto::sha256_hex(bytes)));
  EXPECT_EQ(b.at("size").to_number<int64_t>(), int64_t(bytes.size()));
  EXPECT_EQ(testutil::read_file(staged(".new")), bytes);
  // perms::all includes the set-id and sticky bits, so the comparison also proves that none of
  // them is set.
  EXPECT_EQ(fs::status(staged(".new")).permissions() & fs::perms::all, fs::perms(0755));
  // The marker holds the bare hex hash with no newline, which ties it to one particular file and
  // not merely to the name.
  EXPECT_EQ(testutil::read_file(staged(".new.verified")), crypto::sha256_hex(bytes));
  // Neither working name may remain: the first is the download in progress, the second is what
  // write_file_atomic would use for the marker.
  EXPECT_FALSE(fs::exists(staged(".new.tmp")));
  EXPECT_FALSE(fs::exists(staged(".new.verified.tmp")));

  auto p = call("GET", "/api/admin/update/progress", owner);
  ASSERT_EQ(p.status, 200);
  // The progress of a finished download stays readable afterwards, along with which staged files
  // exist.
  EXPECT_EQ(body(p).at("phase"), "completed");
  EXPECT_EQ(body(p).at("percent").to_number<double>(), 100.0);
  EXPECT_EQ(body(p).at("pending_files").at("new"), true);
  EXPECT_EQ(body(p).at("pending_files").at("verified_marker"), true);

  // Even the same address is refused now, so a verified file waiting to be applied is not
  // overwritten. It must be discarded first.
  auto again = download(r2_url(kTag));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(err_code(again), "VERIFIED_PENDING_APPLY");

  auto d = call("DELETE", "/api/admin/update/download", owner);
  ASSERT_EQ(d.status, 200);
  // The exact text makes the order part of the reply: the marker first, then the file.
  EXPECT_EQ(json::serialize(body(d)), R"({"discarded":["verified","new"]})");
  EXPECT_FALSE(fs::exists(staged(".new")));
  auto downloads = audit_rows(*server, "download_update");
  ASSERT_FALSE(downloads.empty());
  EXPECT_EQ(downloads.back(), std::pair(owner.id, std::string("version: B9.9.9")));
  bool found = false;
  // Searches all rows, since the discards that other tests make can leave rows of their own.
  for (const auto& row : audit_rows(*server, "discard_pending_update")) found |= row.second == "discarded: [verified new]";
  EXPECT_TRUE(found);
}

TEST_F(Fixture, FilesThatFailTheirChecksAreSetAsideAndNeverPromoted) {
  // The flags say what to spoil after a correct publish: the file on either host, or the signature
  // beside the release-storage copy. An empty reason goes with a case that should verify.
  struct Case {
    std::string name, tag;
    bool alter_r2, alter_gh, sig_of_other, no_sig, verified;
    std::string reason;
  };
  // With both copies altered, no download can match the listed hash. With only the storage copy
  // altered, the server must end up with the good bytes from the code host. In the last two cases
  // the code host still has a valid signature, yet the result stays a failure, so a bad or absent
  // signature is not made good from there.
  std::vector<Case> cases = {
      {"both hosts altered", "B9.8.1", true, true, false, false, false, "CHECKSUM_MISMATCH"},
      {"only the release storage altered", "B9.8.2", true, false, false, false, true, ""},
      {"signature of other bytes", "B9.8.3", false, false, true, false, false, "SIGNATURE_INVALID"},
      {"no signature", "B9.8.4", false, false, false, true, false, "SIGNATURE_MISSING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string good = release_bytes(c.tag, 'b');
    publish(c.tag, good);
    // As long as the good file, so the size gives nothing away and the hash must catch the change.
    std::string bad = release_bytes(c.tag, 'X');
    if (c.alter_r2) fake->put(r2_path(c.tag), bad);
    if (c.alter_gh) fake->put(gh_path(c.tag, asset_name(c.tag)), bad);
    if (c.sig_of_other) {
      // Correctly signed with the trusted key and naming the same tag, file and size; only the
      // hash inside differs.
      std::string other = sign(c.tag, bad);
      fake->put(r2_path(c.tag) + ".sig", other);
    }
    if (c.no_sig) fake->remove(r2_path(c.tag) + ".sig");
    // The checksum of an r2 file comes from the manifest only for the manifest's own release;
    // these tags take the code-host checksum file.
    auto r = download(r2_url(c.tag), c.tag);
    // A failed check still answers 200, because the transfer itself worked. The verdict is in
    // "verified" and "reason".
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body(r).at("verified"), c.verified) << r.body;
    if (c.verified) {
      // Comparing with the good bytes proves that the altered copy was replaced and not merely
      // accepted.
      EXPECT_EQ(testutil::read_file(staged(".new")), good);
      // The next case would otherwise be refused with 409.
      discard();
      continue;
    }
    EXPECT_EQ(body(r).at("reason"), js(c.reason));
    EXPECT_FALSE(fs::exists(staged(".new")));
    EXPECT_TRUE(fs::exists(staged(".new.unverified")));
    // Promotion is refused outright, and the two checks after it show that the refusal moved
    // nothing.
    auto pr = call("POST", "/api/admin/update/promote-unverified", owner);
    EXPECT_EQ(pr.status, 409);
    EXPECT_EQ(err_code(pr), "UNVERIFIED_INSTALL_DISABLED");
    EXPECT_TRUE(fs::exists(staged(".new.unverified")));
    EXPECT_FALSE(fs::exists(staged(".new")));
    discard();
  }
}

TEST_F(Fixture, RequestsOutsideTheReleaseRulesAreRefused) {
  // An empty message means that only the status and code are compared. The first case keeps the
  // correct path and changes just the host, so the origin is what gets it refused.
  struct Case {
    std::string name;
    json::value body;
    int status;
    std::string code, message;
  };
  std::vector<Case> cases = {
      {"another host", download_body("https://127.0.0.2:1/" + r2_path(kTag), kTag, asset_name()), 400,
       "UPDATE_URL_NOT_ALLOWED", "download_url is not an allowed update source for this tag and asset"},
      {"path in the asset", download_body(r2_url(kTag), kTag, "../x"), 400, "UPDATE_URL_NOT_ALLOWED", ""},
      {"tag missing", json::object{{"download_url", r2_url(kTag)}, {"asset_name", asset_name()}}, 400, "BAD_REQUEST",
       "download_url, asset_name, and tag are required"},
      {"not JSON", json::string("x"), 400, "BAD_REQUEST", "download_url, asset_name, and tag are required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The string case sends a valid JSON value that is not an object, and it gets the same answer
    // as a missing field.
    auto r = call("POST", "/api/admin/update/download", owner, json::serialize(c.body));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(err_code(r), c.code);
    if (!c.message.empty()) { EXPECT_EQ(err_msg(r), c.message); }
  }
  EXPECT_EQ(download(r2_url(kTag), kTag, nullptr, &member).status, 403);

  // A redirect to plain http is refused before anything connects there.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero so that the system picks a free one, which getsockname then reads
  // back.
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string q = std::to_string(ntohs(a.sin_port));
  const std::string tag = "B9.7.7";
  // This tag was never published. The address is allowed by its form, so the server requests it
  // and meets the redirect.
  fake->control({{"answers", {{"GET /" + gh_path(tag, asset_name(tag)),
                               json::array{json::object{{"status", 302},
                                                        {"headers", {{"Location", "http://127.0.0.1:" + q + "/x"}}}}}}}}});
  auto r = download(gh_url(tag), tag);
  // Clears the scripted answer at once, before any check can end the test early.
  fake->control({});
  // The status is 500 and not 400 because the requested address passed the rules and the failure
  // came during the transfer.
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(err_msg(r).starts_with("Failed to download update: ")) << r.body;
  EXPECT_NE(err_msg(r).find("refusing update redirect to http://127.0.0.1:" + q), std::string::npos) << r.body;
  // The system completes connections to a listening socket before anyone accepts them, so an
  // attempt would be waiting here. The socket does not block, so a negative result means that
  // nobody connected.
  EXPECT_LT(::accept(lfd, nullptr, nullptr), 0);
  ::close(lfd);
  EXPECT_FALSE(fs::exists(staged(".new.tmp")));
}

TEST_F(Fixture, SecondDownloadAndDiscardWaitForNothingWhileOneRuns) {
  const std::string tag = "B9.6.6";
  std::string bytes = release_bytes(tag, 'c');
  bytes.append(1700 * 1024, 'd');  // 2 MiB in 32 slow chunks, 6 s or more
  publish(tag, bytes);
  fake->control({{"slow", {{"/" + r2_path(tag), {{"chunk", 65536}, {"delay_ms", 200}}}}}});
  std::optional<testutil::HttpResponse> first;
  // Written by the download thread and read by this one while it runs, hence atomic. `first` needs
  // no such care, as it is read only after the join.
  std::atomic<bool> first_done{false};
  std::thread t([&] {
    first = download(r2_url(tag), tag);
    first_done = true;
  });
  int64_t seen = 0, later = 0;
  // One deadline covers both waiting loops, so together they cannot take more than 60 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto p = body(call("GET", "/api/admin/update/progress", owner));
    // The phase alone could be set before any data arrives; a positive count proves that the
    // transfer is under way.
    if (p.at("phase") == "downloading" && p.at("written").to_number<int64_t>() > 0) {
      seen = p.at("written").to_number<int64_t>();
      EXPECT_EQ(p.at("total").to_number<int64_t>(), int64_t(bytes.size()));
      EXPECT_EQ(p.at("in_progress"), true);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(seen, 0);
  auto second = download(r2_url(tag), tag);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(err_code(second), "DOWNLOAD_IN_PROGRESS");
  // A discard is refused as well, since it would take away the file being written.
  auto d = call("DELETE", "/api/admin/update/download", owner);
  EXPECT_EQ(d.status, 409);
  // Both answered while the first still runs: neither waited for it.
  EXPECT_FALSE(first_done.load());
  while (std::chrono::steady_clock::now() < deadline) {
    auto p = body(call("GET", "/api/admin/update/progress", owner));
    later = p.at("written").to_number<int64_t>();
    // Also stops when the phase changes, so a download that has just finished does not keep the
    // loop running to the deadline. In that case `later` holds the last reported count.
    if (later > seen || p.at("phase") != "downloading") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(later, seen);
  // The join makes the reply in `first` complete and visible to this thread. The slow rule is
  // lifted only afterwards.
  t.join();
  fake->control({});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200) << first->body;
  EXPECT_EQ(body(*first).at("verified"), true);
}

// One server with two faults: no test key, and a manifest address that is plain http. The first
// must stop verification, while the second must only cost the manifest and leave the code host in
// use.
TEST_F(Fixture, ServerWithoutTheKeyOrWithABadManifestSetting) {
  auto env = Fixture::env(false);
  env["QIRO_UPDATE_MANIFEST_URL"] = "http://127.0.0.1/channels/index.json";
  auto s = TestServer::start({.env = env, .copy_binary = true});
  ASSERT_TRUE(s) << s.error().message;
  // The shared owner does not exist on this server, so it needs an account of its own.
  auto admin = testutil::sign_up(**s, "owner2", "10.7.1.1");
  auto c = call("GET", "/api/admin/update/check", admin, std::nullopt, s->get());
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(body(c).at("manifest_warning"), "MANIFEST_URL_INVALID");
  EXPECT_EQ(body(c).at("source"), "github");
  auto r = download(gh_url(kTag), kTag, s->get(), &admin);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r).at("verified"), false);
  // The published signature is genuine, but this server was not given the key that made it, so it
  // must treat the signature as invalid.
  EXPECT_EQ(body(r).at("reason"), "SIGNATURE_INVALID");
  EXPECT_FALSE(fs::exists((*s)->exe().string() + ".new"));
}

TEST_F(Fixture, ContainerManagedServerOffersNothing) {
  auto env = Fixture::env(true);
  // The spaces and the capital check that the setting is trimmed and compared without regard to
  // case.
  env["QIRO_RUNTIME"] = " Docker ";
  auto s = TestServer::start({.env = env, .copy_binary = true});
  ASSERT_TRUE(s) << s.error().message;
  auto admin = testutil::sign_up(**s, "owner3", "10.7.2.1");
  auto c = call("GET", "/api/admin/update/check", admin, std::nullopt, s->get());
  ASSERT_EQ(c.status, 200);
  // The exact text proves that a managed server names no tag, source or address.
  EXPECT_EQ(json::serialize(body(c)), R"({"available":false,"current_version":"B2.6.62","managed":"docker"})");
  // This request would succeed on the shared server, so the refusal comes from the container
  // setting alone.
  auto r = download(r2_url(kTag), kTag, s->get(), &admin);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(err_code(r), "CONTAINER_MANAGED");
  EXPECT_NE(err_msg(r).find("docker pull qirova/server:latest"), std::string::npos);
}

// A build without a release origin or signing key (this one, unless built with its release
// values) refuses in words, and names no host of a placeholder origin.
TEST(UpdateNotConfigured, CheckAndDownloadRefuseInWords) {
  // A build that carries real release values would contact its actual source, so the test applies
  // only to one without them.
  if (update::self_update_configured()) GTEST_SKIP() << "this build names its release origin and keys";
  auto s = TestServer::start({.copy_binary = true});
  ASSERT_TRUE(s) << s.error().message;
  auto owner = testutil::sign_up(**s, "owner9", "10.7.9.1");
  auto check = testutil::call_as(**s, "GET", "/api/admin/update/check", owner, std::nullopt);
  // All three fields are present, so the 503 comes from the missing configuration and not from the
  // check for required fields.
  auto down = testutil::call_as(**s, "POST", "/api/admin/update/download", owner,
                                std::string(R"({"download_url":"https://example.org/x","asset_name":"x","tag":"B9.9.9"})"));
  const std::string origin = update::endpoints().release_origin;
  const std::string host = origin.substr(std::min(origin.size(), std::string_view("https://").size()));
  for (const auto* r : {&check, &down}) {
    EXPECT_EQ(r->status, 503) << r->body;
    EXPECT_EQ(err_code(*r), "UPDATE_NOT_CONFIGURED");
    EXPECT_EQ(err_msg(*r), "self-update is not configured in this build");
    // Searching for an empty string always finds it at position 0, so without this guard an empty
    // origin would fail the test.
    if (!host.empty()) {
      EXPECT_EQ(r->body.find(host), std::string::npos) << r->body;
    }
  }
  EXPECT_FALSE(fs::exists((*s)->exe().string() + ".new"));
}
