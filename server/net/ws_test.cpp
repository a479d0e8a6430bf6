// The WebSocket transport on its own: the real HTTP server hands /ws over to it and
// the tests drive a connection through its callbacks, with a plain client on loopback.
#include "net/ws.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "net/server.h"
#include "net/tls.h"
#include "testutil/fake_https.h"
#include "testutil/h2_client.h"
#include "testutil/wait.h"
#include "testutil/ws_client.h"

namespace qirova::net {
namespace {
using namespace std::chrono_literals;
using testutil::WsMessage;

// A send queue like the gateway session's: frames, and a closed flag after which
// the writer ends the connection.
struct Queue {
  std::mutex mu;
  std::deque<WsFrame> frames;
  bool closed = false;

  bool pull(std::vector<WsFrame>& out, size_t max_bytes, bool& more) {
    std::lock_guard lk(mu);
    size_t bytes = 0, taken = 0;
    while (!frames.empty() && (taken++ == 0 || bytes + frames.front()->size() <= max_bytes)) {
      bytes += frames.front()->size();
      out.push_back(std::move(frames.front()));
      frames.pop_front();
    }
    more = !frames.empty();
    return !out.empty() || !closed;
  }
  void push(std::string s) {
    std::lock_guard lk(mu);
    frames.push_back(std::make_shared<const std::string>(std::move(s)));
  }
  void close() {
    std::lock_guard lk(mu);
    closed = true;
  }
};

class WsTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { serve(false); }
  // The server, on plain TCP or TLS.
  void serve(bool tls) {
    if (server_) TearDown();
    transport_ = WsTransport::create(1);
    pool_ = std::make_unique<WorkerPool>(2, 16);
    ServerOptions o{.address = "127.0.0.1:0"};
    if (tls) {
      static testutil::SelfSignedCert cert;
      o.tls = *TlsContext::create(cert.chain, cert.key, TlsOptions{});
    }
    server_ = std::make_unique<HttpServer>(o,
                                           [this](http::Ctx& c) {
                                             auto up = std::make_shared<WsUpgrade>();
                                             up->transport = transport_;
                                             up->options = opts_;
                                             up->on_open = [this](std::shared_ptr<WsConn> conn) {
                                               std::lock_guard lk(mu_);
                                               conn_ = std::move(conn);
                                               cv_.notify_all();
                                             };
                                             c.res.status = 101;
                                             c.res.upgrade = std::move(up);
                                           },
                                           *pool_);
    ASSERT_TRUE(server_->listen());
    server_->start();
    auto addr = server_->bound_address();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  void TearDown() override {
    (void)server_->shutdown(std::chrono::steady_clock::now() + 2s);
    {
      std::lock_guard lk(mu_);
      conn_.reset();
    }
    if (transport_) transport_->stop();
    server_.reset();
    pool_.reset();
    conn_.reset();
  }

  // An upgraded client and the server side of its connection.
  std::unique_ptr<testutil::WsClient> connect() {
    auto r = testutil::ws_connect(port_, "/ws");
    if (!r || r->status != 101) return nullptr;
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 30s, [&] { return conn_ != nullptr; })) return nullptr;
    return std::move(r->client);
  }
  WsConn::Events events() {
    WsConn::Events ev;
    ev.pull = [q = queue_](std::vector<WsFrame>& out, size_t max, bool& more) { return q->pull(out, max, more); };
    ev.on_message = [this](std::string&&) { conn_->resume_read(); };
    return ev;
  }

  std::shared_ptr<WsTransport> transport_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<WsConn> conn_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  WsOptions opts_{};
};

// The gateway asks for a coded close and then closes the session's queue; a wake-up
// of the writer already waiting on the connection's strand then finds the queue
// closed. The peer must still get the code and reason, not an empty close first.
TEST_F(WsTransportTest, CodedCloseWinsOverTheQueueClosingMeanwhile) {
  auto c = connect();
  ASSERT_TRUE(c);
  auto ev = events();
  ev.on_message = [this](std::string&&) {
    // On the connection's strand: whatever is handed to it now runs after this
    // returns, in order (the writer's wake-up first).
    std::thread t([this] {
      conn_->wake_writer();
      conn_->close_with(4419, "SESSION_REVOKED");
      queue_->close();
    });
    t.join();
  };
  conn_->start(std::move(ev));
  ASSERT_TRUE(c->send_text("go"));
  auto m = c->wait_close(30s);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->close_code, 4419);
  EXPECT_EQ(m->close_reason, "SESSION_REVOKED");
}

// While a large write is still in flight, close_with's text and then its close frame
// follow it in that order, also when close() comes right after (as the gateway's
// clean-up does).
TEST_F(WsTransportTest, CloseWithWaitsForTheWriteInFlight) {
  auto c = connect();
  ASSERT_TRUE(c);
  std::string big(8 << 20, 'a');
  queue_->push(big);
  auto taken = std::make_shared<std::promise<void>>();
  auto done = taken->get_future();
  auto ev = events();
  ev.pull = [q = queue_, taken](std::vector<WsFrame>& out, size_t max, bool& more) {
    bool open = q->pull(out, max, more);
    if (!out.empty()) taken->set_value();
    return open;
  };
  conn_->start(std::move(ev));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  // The client reads nothing yet, so 8 MiB cannot all leave: the write stays in flight.
  std::this_thread::sleep_for(50ms);
  conn_->close_with(4003, "LEGAL_CONSENT_REQUIRED", std::make_shared<const std::string>("last words"));
  conn_->close();
  auto first = c->read(30s);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->kind, WsMessage::Text);
  EXPECT_EQ(first->data.size(), big.size());
  auto second = c->read(30s);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->kind, WsMessage::Text);
  EXPECT_EQ(second->data, "last words");
  auto m = c->wait_close(30s);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->close_code, 4003);
  EXPECT_EQ(m->close_reason, "LEGAL_CONSENT_REQUIRED");
}

// The gateway's sessions may release their connection only after the transport has
// stopped and its last other owner is gone: the connection's socket and timer must
// still find the transport's I/O context when they go.
TEST_F(WsTransportTest, ConnectionOutlivesItsStoppedTransport) {
  auto c = connect();
  ASSERT_TRUE(c);
  conn_->start(events());
  std::shared_ptr<WsConn> kept;
  {
    std::lock_guard lk(mu_);
    kept = std::move(conn_);
  }
  ASSERT_TRUE(server_->shutdown(std::chrono::steady_clock::now() + 2s));
  transport_->stop();
  EXPECT_EQ(transport_->live_connections(), 1u);
  transport_.reset();
  // The stop closed the socket.
  bool ended = false;
  for (int i = 0; i < 10 && !ended; ++i) {
    auto m = c->read(30s);
    ended = !m || m->kind == WsMessage::Close;
  }
  EXPECT_TRUE(ended);
  kept.reset();  // the last owner of the connection, and through it of the transport
}

// Without a coded close, a closed queue still ends the connection with an empty close.
TEST_F(WsTransportTest, ClosedQueueSendsAnEmptyClose) {
  auto c = connect();
  ASSERT_TRUE(c);
  queue_->push("one");
  queue_->push("two");
  queue_->close();
  conn_->start(events());
  auto f = c->read(30s);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->data, "one\ntwo");
  auto m = c->wait_close(30s);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->close_code, 1005);
  EXPECT_EQ(m->close_reason, "");
}

// A client that reads slowly but steadily keeps its connection, however long the whole
// queue takes to leave: the write deadline (short here) measures progress, and one write
// takes a bounded part of the queue. Then the same client stops reading: the connection
// ends for the write deadline. Plain and TLS.
TEST_F(WsTransportTest, ASteadyReaderKeepsItsConnectionAStalledOneLosesIt) {
  constexpr size_t kFrame = 16 << 10, kFrames = 512;  // 8 MiB: beyond the kernel's buffers
  constexpr double kBytesPerSecond = 2.0e6;           // 4 s for all: 4 deadlines
  opts_.write_deadline = 1s;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    serve(tls);
    testutil::WsOptions co;
    co.tls = tls;
    auto r = testutil::ws_connect(port_, "/ws", co);
    ASSERT_TRUE(r && r->status == 101);
    auto c = std::move(r->client);
    {
      std::unique_lock lk(mu_);
      ASSERT_TRUE(cv_.wait_for(lk, 30s, [&] { return conn_ != nullptr; }));
    }
    int small = 64 << 10;
    ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto ev = events();
    ev.on_write_end = [ended] { ended->store(true); };
    for (size_t i = 0; i < kFrames; ++i) queue_->push(std::string(kFrame, 'a' + char(i % 26)));
    conn_->start(std::move(ev));

    size_t got = 0, largest = 0;
    const auto start = std::chrono::steady_clock::now();
    while (got < kFrames * kFrame) {
      auto m = c->read(30s);
      ASSERT_TRUE(m) << "after " << got << " bytes: " << m.error().message;
      ASSERT_EQ(m->kind, WsMessage::Text);
      got += m->data.size() + 1;  // the joining newline (one fewer at a message's end)
      largest = std::max(largest, m->data.size());
      std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(double(got) / kBytesPerSecond * 1e6)));
    }
    EXPECT_FALSE(ended->load()) << conn_->end_cause();
    EXPECT_LE(largest, opts_.write_bytes + kFrame) << "one write took more than its bound";

    // The same client now reads nothing at all.
    for (size_t i = 0; i < kFrames; ++i) queue_->push(std::string(kFrame, 'z'));
    conn_->wake_writer();
    ASSERT_TRUE(testutil::eventually([&] { return ended->load(); }, 60s));
    EXPECT_STREQ(conn_->end_cause(), "write deadline");
    queue_ = std::make_shared<Queue>();
  }
}

// A ping that waits behind a long write (a client that reads nothing for a while) does not
// count that wait against its pong: once the client reads again and answers, the connection
// stays. Without the rule the read deadline passed while the ping was still here.
TEST_F(WsTransportTest, APingWaitingBehindAWriteDoesNotCostThePong) {
  opts_.ping_interval = 1s;
  opts_.read_deadline = 3s;  // a pong 2 s after the ping
  serve(false);
  auto c = connect();
  ASSERT_TRUE(c);
  int small = 64 << 10;
  ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto ev = events();
  ev.on_write_end = [ended] { ended->store(true); };
  queue_->push(std::string(4 << 20, 'a'));  // one write, far beyond what the kernel takes
  conn_->start(std::move(ev));
  // Two read deadlines without reading (bytes still move now and then: the kernel's
  // buffers take some, so the write deadline, 10 s, is not what this is about).
  std::this_thread::sleep_for(6s);
  auto m = c->read(30s);  // answers the ping on its way
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data.size(), 4u << 20);
  queue_->push("after");
  conn_->wake_writer();
  m = c->read(30s);
  ASSERT_TRUE(m) << m.error().message << " (" << (conn_->end_cause() ? conn_->end_cause() : "") << ")";
  EXPECT_EQ(m->data, "after");
  EXPECT_FALSE(ended->load());
}

// The owner holds a message (the gateway's handlers run elsewhere, and a busy pool makes them
// wait): nothing is read meanwhile, a pong either, so that time does not count against the read
// deadline. Held past two read deadlines, the connection is still there and reads on.
TEST_F(WsTransportTest, TheTimeTheOwnerHoldsAMessageDoesNotCountAgainstTheReadDeadline) {
  opts_.ping_interval = 60s;
  opts_.read_deadline = 2s;
  serve(false);
  auto c = connect();
  ASSERT_TRUE(c);
  auto got = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<std::promise<void>>();
  auto held_now = held->get_future();
  auto ev = events();
  ev.on_message = [this, got, held](std::string&&) {
    conn_->extend_read_deadline();  // a sign of life, as the gateway's PING op
    if (got->fetch_add(1) == 0) return held->set_value();  // held: the test resumes it
    conn_->resume_read();
  };
  ev.on_read_end = [ended](const WsEnd&) { ended->store(true); };
  conn_->start(std::move(ev));
  ASSERT_TRUE(bool(c->send_text("held")));
  ASSERT_EQ(held_now.wait_for(30s), std::future_status::ready);
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE(ended->load()) << (conn_->end_cause() ? conn_->end_cause() : "");
  conn_->resume_read();
  ASSERT_TRUE(bool(c->send_text("next")));
  ASSERT_TRUE(testutil::eventually([&] { return got->load() == 2; }, 30s)) << (conn_->end_cause() ? conn_->end_cause() : "");
  EXPECT_FALSE(ended->load());
}

// Counts the writer's pulls: those that took frames, and the empty ones that came
// right after a write (the write's completion found nothing more to send).
struct Pulls {
  std::atomic<int> with_frames{0}, empty_after_write{0};
  bool last_had_frames = false;  // on the connection's strand only
  // Runs on the connection's strand right after the n-th pull that took frames (set
  // before the connection starts).
  std::function<void(int n)> after_taking;
};

WsConn::Events counted(WsConn::Events ev, std::shared_ptr<Pulls> pulls) {
  ev.pull = [inner = std::move(ev.pull), pulls](std::vector<WsFrame>& out, size_t max, bool& more) {
    const bool open = inner(out, max, more);
    if (!out.empty()) {
      const int n = ++pulls->with_frames;
      pulls->last_had_frames = true;
      if (pulls->after_taking) pulls->after_taking(n);
    } else if (pulls->last_had_frames) {
      pulls->last_had_frames = false;
      pulls->empty_after_write++;
    }
    return open;
  };
  return ev;
}

// With a pace, frames queued after a write of several wait for it and leave together.
TEST_F(WsTransportTest, PacedWritesGatherWhatComesBetweenThem) {
  transport_->stop();
  transport_ = WsTransport::create(1, {}, 2s);
  auto c = connect();
  ASSERT_TRUE(c);
  auto pulls = std::make_shared<Pulls>();
  // Queued on the strand while the third write (of several frames) is in flight, so they
  // are there before its pace can end however slowly this thread runs.
  pulls->after_taking = [q = queue_](int n) {
    if (n != 3) return;
    q->push("second");
    q->push("third");
  };
  conn_->start(counted(events(), pulls));
  // A write of one frame sets no pace: frames do not come faster than one a write.
  queue_->push("alone");
  conn_->wake_writer();
  auto m = c->read(30s);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data, "alone");
  // Once that write's completion has looked at the empty queue, only a wake-up or a
  // pace would write what comes next; without a pace nothing does.
  ASSERT_TRUE(testutil::eventually([&] { return pulls->empty_after_write == 1; }));
  queue_->push("unpaced");
  EXPECT_FALSE(c->read(30s)) << "no pace runs after a write of one frame";
  conn_->wake_writer();
  m = c->read(30s);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data, "unpaced");

  // Both frames queued before that write's completion looks at the queue again.
  ASSERT_TRUE(testutil::eventually([&] { return pulls->empty_after_write == 2; }));
  queue_->push("first");
  queue_->push("burst");
  const auto woken = std::chrono::steady_clock::now();
  conn_->wake_writer();
  m = c->read(30s);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data, "first\nburst");

  // Nobody wakes the writer for "second" and "third" (queued while that write was in
  // flight): the pace after that write picks them up, a pace after that write's
  // completion at the soonest.
  m = c->read(30s);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data, "second\nthird");
  EXPECT_GE(std::chrono::steady_clock::now() - woken, 2s);
}

// Inside a pace, a wake-up (an answer to this client) writes at once all the same, also
// when it comes while a write of several frames is still in flight: right after that
// write, not a pace later. The pace is far longer than the test waits for anything.
TEST_F(WsTransportTest, WakeUpsInsideAPaceDoNotWaitForIt) {
  transport_->stop();
  transport_ = WsTransport::create(1, {}, 10min);
  auto c = connect();
  ASSERT_TRUE(c);
  auto pulls = std::make_shared<Pulls>();
  conn_->start(counted(events(), pulls));
  queue_->push("first");
  queue_->push("burst");
  conn_->wake_writer();
  auto m = c->read(30s);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data, "first\nburst");

  // The pace after that write runs for minutes: a wake-up does not wait for it.
  queue_->push("answer");
  conn_->wake_writer();
  m = c->read(30s);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data, "answer");

  // The client is not reading yet: the write of 8 MiB stays in flight (alone: it is
  // larger than one write's bound, so "tail" waits in the queue).
  const int before = pulls->with_frames;
  queue_->push(std::string(8 << 20, 'a'));
  queue_->push("tail");
  conn_->wake_writer();
  ASSERT_TRUE(testutil::eventually([&] { return pulls->with_frames == before + 1; }));
  queue_->push("meanwhile");
  conn_->wake_writer();
  m = c->read(30s);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data.size(), 8u << 20);
  m = c->read(30s);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->data, "tail\nmeanwhile");
}

}  // namespace
}  // namespace qirova::net

namespace qirova::net {
namespace {

// A client's masked text frame.
std::string client_frame(std::string_view text) {
  std::string f(1, char(0x81));
  if (text.size() < 126) {
    f += char(0x80 | text.size());
  } else if (text.size() < 65536) {
    f += char(0x80 | 126);
    for (int i = 1; i >= 0; --i) f += char((text.size() >> (8 * i)) & 0xff);
  } else {
    f += char(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += char((text.size() >> (8 * i)) & 0xff);
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (size_t i = 0; i < text.size(); ++i) f += char(text[i] ^ mask[i % 4]);
  return f;
}

struct TlsPeer {
  SSL* s;
  std::string in;
  bool fill(size_t n) {
    char buf[16384];
    while (in.size() < n) {
      int k = SSL_read(s, buf, sizeof buf);
      if (k <= 0) return false;
      in.append(buf, size_t(k));
    }
    return true;
  }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      int k = SSL_write(s, bytes.data(), int(bytes.size()));
      if (k <= 0) return false;
      bytes.remove_prefix(size_t(k));
    }
    return true;
  }
  // The answer's head, up to its blank line.
  std::string head() {
    while (in.find("\r\n\r\n") == std::string::npos)
      if (!fill(in.size() + 1)) return {};
    size_t end = in.find("\r\n\r\n") + 4;
    std::string h = in.substr(0, end);
    in.erase(0, end);
    return h;
  }
  // The next frame: its opcode and payload (server frames are not masked).
  std::optional<std::pair<int, std::string>> frame() {
    if (!fill(2)) return std::nullopt;
    size_t len = uint8_t(in[1]) & 0x7f, off = 2;
    if (len == 126 || len == 127) {
      size_t k = len == 126 ? 2 : 8;
      if (!fill(2 + k)) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < k; ++i) len = (len << 8) | uint8_t(in[2 + i]);
      off += k;
    }
    if (!fill(off + len)) return std::nullopt;
    std::pair<int, std::string> out{uint8_t(in[0]) & 0x0f, in.substr(off, len)};
    in.erase(0, off + len);
    return out;
  }
};

// The inodes of this process's AF_UNIX sockets.
std::set<std::string> unix_sockets() {
  std::set<std::string> unix_inodes, mine;
  std::ifstream net("/proc/self/net/unix");
  std::string line;
  std::getline(net, line);
  while (std::getline(net, line)) {
    std::istringstream in(line);
    std::string f[7];
    for (auto& x : f) in >> x;
    unix_inodes.insert(f[6]);
  }
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto link = std::filesystem::read_symlink(e.path(), ec).string();
    if (link.starts_with("socket:[")) {
      auto inode = link.substr(8, link.size() - 9);
      if (unix_inodes.contains(inode)) mine.insert(inode);
    }
  }
  return mine;
}

// A WebSocket over TLS is the TLS connection itself in the transport: no other socket is
// made for it, a frame that came in the upgrade's own record is read, and messages larger
// than a record and than the socket's buffers go both ways whole.
TEST_F(WsTransportTest, TlsSessionRunsOnItsOwnConnection) {
  serve(true);
  const auto before = unix_sockets();
  testutil::TlsSocket t;
  ASSERT_TRUE(t.open(port_, "http/1.1"));
  TlsPeer p{static_cast<SSL*>(t.ssl()), {}};
  ASSERT_TRUE(p.send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
                     client_frame("early")));
  EXPECT_TRUE(p.head().starts_with("HTTP/1.1 101")) << p.in;
  {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 30s, [&] { return conn_ != nullptr; }));
  }
  auto ev = events();
  ev.on_message = [this](std::string&& m) {
    queue_->push("echo:" + m);
    conn_->wake_writer();
    conn_->resume_read();
  };
  conn_->start(std::move(ev));
  auto f = p.frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->second, "echo:early");
  EXPECT_EQ(unix_sockets(), before);

  std::string big(300000, 'b');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  ASSERT_TRUE(p.send(client_frame(big)));
  f = p.frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->second.size(), big.size() + 5);
  EXPECT_TRUE(f->second == "echo:" + big);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(p.send(client_frame("m" + std::to_string(i))));
    f = p.frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->second, "echo:m" + std::to_string(i));
  }
  // The server ends it: its close frame arrives through the same connection.
  queue_->close();
  conn_->wake_writer();
  f = p.frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first, 8);
}

// A TLS peer that leaves while the server writes to it ends only its own connection: the
// library's socket writes carry no MSG_NOSIGNAL, and the process here does not ignore
// SIGPIPE (as an embedding program may not), so the I/O threads must hold it back.
TEST_F(WsTransportTest, TlsPeerGoneMidWriteEndsOnlyItsConnection) {
  serve(true);
  struct sigaction dfl {}, before {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &before), 0);
  const std::string chunk(65536, 'x');
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto queue = std::make_shared<Queue>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
      testutil::TlsSocket t;
      ASSERT_TRUE(t.open(port_, "http/1.1"));
      TlsPeer p{static_cast<SSL*>(t.ssl()), {}};
      ASSERT_TRUE(p.send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
      ASSERT_TRUE(p.head().starts_with("HTTP/1.1 101")) << p.in;
      {
        std::unique_lock lk(mu_);
        ASSERT_TRUE(cv_.wait_for(lk, 30s, [&] { return conn_ != nullptr; }));
      }
      WsConn::Events ev;
      ev.pull = [queue](std::vector<WsFrame>& out, size_t max, bool& more) { return queue->pull(out, max, more); };
      ev.on_message = [](std::string&&) {};
      ev.on_write_end = [ended] { ended->store(true); };
      conn_->start(std::move(ev));
      queue->push("first");
      conn_->wake_writer();
      ASSERT_TRUE(p.frame());
    }  // the client leaves without a word while the server goes on writing
    // Writes go on until the connection finds its peer gone (a minute at most).
    for (int i = 0; i < 60000 && !ended->load(); ++i) {
      if (std::lock_guard lk(queue->mu); queue->frames.size() >= 8) {
        std::this_thread::sleep_for(1ms);  // the writer is behind: hold no more than a few frames
        continue;
      }
      queue->push(chunk);
      conn_->wake_writer();
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(ended->load());
    std::lock_guard lk(mu_);
    conn_.reset();
  }
  ::sigaction(SIGPIPE, &before, nullptr);
}

}  // namespace
}  // namespace qirova::net
