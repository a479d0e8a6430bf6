// The certificate manager in-process against the fake authority: issuance through the
// plain-port handler, the cache files, badNonce retries, back-off after failures, and
// the bounded readers of the authority's answers and of ClientHello extensions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <boost/json/serialize.hpp>

#include "acme/manager.h"
#include "acme/messages.h"
#include "common/log.h"
#include "common/pool.h"
#include "config/filelog.h"
#include "net/server.h"
#include "net/tls.h"
#include "testutil/fake_acme.h"
#include "testutil/log_capture.h"
#include "testutil/process.h"

using namespace qirova;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

int mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The deadline only catches a hang: an order is a dozen HTTPS exchanges with the fake
// authority, each with a handshake, and a sanitizer build on a busy machine takes tens of
// seconds for them.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 180s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

acme::Timings fast() {
  acme::Timings t;
  t.backoff_first = 100ms;
  t.backoff_max = 400ms;
  t.poll_interval = 50ms;
  // poll_timeout and request_timeout keep their defaults: they must not trip, and a busy
  // machine can take many seconds for an order.
  return t;
}

// The manager plus a plain listener answering its HTTP-01 tokens.
struct Rig {
  testutil::TempDir dir;
  WorkerPool pool{2, 64};
  std::unique_ptr<acme::Manager> manager;
  std::unique_ptr<net::HttpServer> plain;
  std::mutex mu;
  std::vector<acme::Issued> issued;

  int start(const std::string& directory, const std::string& roots, acme::Timings t = fast()) {
    fs::create_directories(dir.path() / "certs");
    acme::ManagerOptions o;
    o.domain = "acme.test";
    o.cache_dir = (dir.path() / "certs").string();
    o.directory_url = directory;
    o.extra_roots_pem = roots;
    o.timings = t;
    o.on_certificate = [this](const acme::Issued& c) {
      std::lock_guard lk(mu);
      issued.push_back(c);
    };
    manager = std::make_unique<acme::Manager>(std::move(o));
    net::ServerOptions so;
    so.address = "127.0.0.1:0";
    so.io_threads = 1;
    so.run_inline = [](http::Ctx&) { return true; };
    auto h = acme::NewChallengeHandler(manager->challenges(), "acme.test");
    plain = std::make_unique<net::HttpServer>(so, [h](http::Ctx& c) { h(c); }, pool);
    EXPECT_TRUE(plain->listen());
    plain->start();
    auto addr = plain->bound_address();
    return std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  size_t count() {
    std::lock_guard lk(mu);
    return issued.size();
  }
  ~Rig() {
    if (manager) manager->stop();
    if (plain) (void)plain->shutdown(std::chrono::steady_clock::now() + 2s);
  }
};

TEST(AcmeManager, IssuesThroughHttp01RetriesBadNoncesAndKeepsTheCache) {
  auto fake = testutil::FakeAcme::start();
  ASSERT_TRUE(fake) << fake.error().message;
  Rig rig;
  std::string roots = testutil::read_file((*fake)->ca_file());
  int port = rig.start((*fake)->directory_url(), roots);
  // Two refused nonces in a row: each signed request is sent again with the fresh one.
  (*fake)->control({{"http_port", port}, {"tls_port", 1}, {"bad_nonce", 2}, {"offer", boost::json::array{"http-01"}}});
  rig.manager->start();
  ASSERT_TRUE(eventually([&] { return rig.count() == 1; })) << boost::json::serialize((*fake)->stats());
  auto stats = (*fake)->stats();
  EXPECT_EQ(stats.at("bad_nonce_sent").as_int64(), 2);
  EXPECT_EQ(stats.at("orders").as_int64(), 1);
  fs::path certs = rig.dir.path() / "certs";
  EXPECT_EQ(mode_of(certs / "account.key"), 0600);
  EXPECT_EQ(mode_of(certs / "acme.test.key"), 0600);
  auto chain = testutil::read_file(certs / "acme.test.crt");
  EXPECT_EQ(chain, rig.issued[0].pair.chain_pem);
  EXPECT_NE(chain.find("BEGIN CERTIFICATE"), chain.rfind("BEGIN CERTIFICATE")) << "leaf then chain";
  // A pending token is only ever answered while its validation runs.
  EXPECT_FALSE(rig.manager->challenges()->http("anything"));

  // A second manager on the same cache serves the stored certificate without an order.
  rig.manager->stop();
  acme::ManagerOptions o;
  o.domain = "acme.test";
  o.cache_dir = certs.string();
  o.directory_url = (*fake)->directory_url();
  o.extra_roots_pem = roots;
  o.timings = fast();
  std::atomic<int> served{0};
  o.on_certificate = [&](const acme::Issued& c) {
    EXPECT_EQ(c.pair.chain_pem, chain);
    ++served;
  };
  acme::Manager again(std::move(o));
  again.start();
  EXPECT_EQ(served.load(), 1);
  std::this_thread::sleep_for(300ms);
  again.stop();
  EXPECT_EQ((*fake)->stats().at("orders").as_int64(), 1);
}

TEST(AcmeManager, UnreachableAuthorityIsRetriedWithBackoff) {
  auto capture = std::make_shared<testutil::LogCapture>();
  log::set_writer(capture);
  config::set_plain_log_structured(true);
  Rig rig;
  rig.start("https://127.0.0.1:1/dir", "");
  rig.manager->start();
  auto failures = [&] {
    std::string text = capture->get();
    size_t n = 0;
    for (size_t at = 0; (at = text.find("TLS: certificate order failed for acme.test", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return failures() >= 3; })) << capture->get();
  rig.manager->stop();
  // Each failure is an error naming the domain, the cause and when the next try comes.
  std::string text = capture->get();
  std::string first = text.substr(text.find("TLS: certificate order failed for acme.test"));
  first = first.substr(0, first.find('\n'));
  EXPECT_NE(text.find("level=ERROR msg=\"TLS: certificate order failed for acme.test: "), std::string::npos) << text;
  EXPECT_NE(first.find("domain=acme.test"), std::string::npos) << first;
  EXPECT_NE(first.find("; next try in "), std::string::npos) << first;
  EXPECT_NE(first.find("next_try_at="), std::string::npos) << first;
  EXPECT_NE(first.find("error=\"Failed to connect"), std::string::npos) << first;
  config::set_plain_log_structured(false);
  log::set_writer(log::stderr_writer());
  EXPECT_EQ(rig.count(), 0u);
}

TEST(AcmeManager, RenewalWindow) {
  using namespace std::chrono;
  auto now = system_clock::now();
  struct Case {
    hours lifetime, left;
    bool renew;
  };
  for (auto c : std::vector<Case>{{hours(24 * 90), hours(24 * 31), false},
                                  {hours(24 * 90), hours(24 * 29), true},
                                  {hours(24 * 6), hours(24 * 3), false},  // a third of 6 days is 2
                                  {hours(24 * 6), hours(24 * 2 - 1), true},
                                  {hours(24 * 90), hours(-1), true}}) {
    acme::Issued i;
    i.not_after = now + c.left;
    i.not_before = i.not_after - c.lifetime;
    EXPECT_EQ(acme::needs_renewal(i, now), c.renew) << c.lifetime.count() << "h/" << c.left.count() << "h";
  }
}

TEST(AcmeMessages, OutsideAnswersAreBounded) {
  EXPECT_TRUE(acme::parse_directory(R"({"newNonce":"https://a/n","newAccount":"https://a/a","newOrder":"https://a/o"})"));
  for (std::string bad : {std::string(""), std::string("[]"), std::string(R"({"newNonce":1})"),
                          std::string(100, '[') + std::string(100, ']'), std::string(70 * 1024, ' ') + "{}"})
    EXPECT_FALSE(acme::parse_directory(bad)) << bad.substr(0, 20);
  auto o = acme::parse_order(R"({"status":"pending","authorizations":["https://a/1",7,"https://a/2"],"finalize":"https://a/f"})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->authorizations.size(), 2u);
  std::string many = R"({"status":"pending","authorizations":[)";
  for (int i = 0; i < 100; ++i) many += std::string(i ? "," : "") + "\"x\"";
  EXPECT_FALSE(acme::parse_order(many + "]}"));
  auto a = acme::parse_authorization(
      R"({"status":"invalid","identifier":{"type":"dns","value":"acme.test"},"challenges":[{"type":"http-01","url":"https://a/c","token":"t","status":"invalid","error":{"type":"urn:x","detail":"no"}},{"type":"x"}]})");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->challenges.size(), 1u);
  ASSERT_TRUE(a->challenges[0].error);
  EXPECT_EQ(a->challenges[0].error->detail, "no");
  EXPECT_EQ(acme::parse_retry_after("120"), 120);
  EXPECT_EQ(acme::parse_retry_after("99999999"), 86400);
  EXPECT_FALSE(acme::parse_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"));
  EXPECT_FALSE(acme::parse_retry_after("-1"));
}

TEST(AcmeHello, ExtensionReaderTable) {
  auto bytes = [](std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
  };
  struct Case {
    std::string sni, alpn;
    bool ok;
    std::string name;
    size_t protos;
  };
  std::string good_sni = bytes({0, 6, 0, 0, 3}) + "a.b";
  std::string good_alpn = bytes({0, 6, 2}) + "h2" + bytes({2}) + "h1";
  for (const auto& c : std::vector<Case>{
           {good_sni, good_alpn, true, "a.b", 2},
           {"", "", true, "", 0},
           {bytes({0, 7, 0, 0, 3}) + "a.b", "", false, "", 0},  // list length past the end
           {bytes({0, 6, 0, 0, 9}) + "a.b", "", false, "", 0},  // name length past the end
           {bytes({0, 3, 0, 0, 0}), "", false, "", 0},          // empty name
           {bytes({0}), "", false, "", 0},
           {"", bytes({0, 3, 5}) + "h2", false, "", 0},          // protocol past the end
           {"", bytes({0, 1, 0}), false, "", 0},                 // empty protocol
       }) {
    net::ClientHello h;
    EXPECT_EQ(net::parse_hello_extensions(c.sni, c.alpn, h), c.ok);
    if (c.ok) {
      EXPECT_EQ(h.server_name, c.name);
      EXPECT_EQ(h.alpn.size(), c.protos);
    }
  }
  EXPECT_TRUE(acme::host_matches("ACME.test.", "acme.test"));
  EXPECT_FALSE(acme::host_matches("", "acme.test"));
  EXPECT_FALSE(acme::host_matches("other.test", "acme.test"));
}

}  // namespace
