// Forwarding CPU cost beside a bare relay (make bench-rtc). One generator sends the same
// paced SRTP stream (AES-128-GCM) to each side in turn:
//  - ours: the real path: the media port's mux thread, the publisher's transport and peer
//    connection, the remote track's handler writing to a local track, one bound sender per
//    viewer connection (header rebuilt, NACK history for video, SRTP per viewer) and the
//    mux's batched sends. Every connection was set up over loopback with ICE and DTLS by a
//    client in this process.
//  - the bare relay: a thread with one blocking UDP socket: receive, AES-GCM open with the
//    publisher's key, per viewer a new header (SSRC, transport-wide sequence number) and
//    AES-GCM seal with the viewer's key, then one sendmmsg for all viewers (sendto for one).
//    BARE_BATCH=1 makes it read with recvmmsg and send once per read, as ours does.
// Both relays run pinned to RELAY_CPU, the generator to GEN_CPU, the sink that drains the
// viewers' sockets to SINK_CPU. CPU is the relay thread's own (bare) or the whole process's
// minus the generator and sink threads (ours). Runs alternate, PAIRS pairs per case; each
// case ends with "ratio <ours / bare>" of the median packets per CPU-second.
//   rtc_relay_bench   (env: PAIRS=3 SECONDS=3 RATE_AUDIO=50000 RATE_VIDEO=25000
//                      RELAY_CPU=1 GEN_CPU=2 SINK_CPU=3 CASES=audio,video BARE_BATCH=0
//                      THREADS=1 lists the CPU of each thread of ours per run)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rtc/browser_answer.h"
#include "rtc/peer_connection.h"
#include "rtc/sdp.h"
#include "rtc/srtp.h"
#include "rtc/stun.h"

using namespace rtc;
using namespace std::chrono_literals;

namespace {

// An unset or empty variable gives the default. Text that is not a number becomes 0 through atoi,
// not the default.
int env_int(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

// Applies to the calling thread, and threads it starts afterwards inherit the mask. Ours::setup
// relies on that.
void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The clock id decides whose time is read: a thread clock covers just the calling thread, so each
// thread has to measure itself.
double cpu_seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

struct Udp {
  int fd = -1;
  uint16_t port = 0;
  explicit Udp(bool nonblock) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0), 0);
    // Asks for 8 MiB each way so that bursts wait in the socket instead of being lost. The kernel
    // may cap the size.
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    // Binds to port 0 and reads the chosen port back with getsockname.
    sockaddr_in sa = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t sl = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
    port = ntohs(sa.sin_port);
  }
  ~Udp() { ::close(fd); }
  // MSG_DONTWAIT drops the datagram when the send buffer is full, even on a blocking socket, so a
  // sender is not held up.
  void send_to(uint16_t to, Bytes d) const {
    sockaddr_in sa = loopback(to);
    ::sendto(fd, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
};

// ---------------- the browser side of one connection ----------------

struct Client {
  Udp sock{true};
  std::string ufrag = "cl" + std::to_string(std::rand() % 100000), pwd = "client-password-0123456789abcdef";
  std::string server_ufrag, server_pwd, server_fp;
  uint32_t ssrc = 0x10000000u + uint32_t(std::rand() % 100000);
  std::unique_ptr<DtlsSession> dtls;
  // Empty until connect() has finished the DTLS handshake. It then protects what this client
  // publishes.
  std::unique_ptr<SrtpContext> out;

  // The server is ICE-lite and sends no checks of its own, so the client takes the controlling
  // role and nominates in every check. The username is the receiver's fragment first, then the
  // sender's, and the key is the server's password. Integrity must follow the attributes it
  // covers, and the fingerprint must be last.
  void check(uint16_t port) const {
    std::vector<uint8_t> b(512);
    stun::Builder m(b, stun::kBindingRequest, stun::random_txid());
    m.text(stun::kUsername, server_ufrag + ":" + ufrag);
    m.u32(stun::kPriority, 0x6e0001ff);
    m.u64(stun::kIceControlling, 42);
    m.flag(stun::kUseCandidate);
    m.integrity(stun::key_bytes(server_pwd));
    m.fingerprint();
    b.resize(m.finish());
    sock.send_to(port, b);
  }
};

// Offer from the server, answer from the client, then ICE and DTLS over loopback.
bool connect(PeerConnection& pc, Client& c, uint16_t port, const std::shared_ptr<Certificate>& cert, bool publish,
             sdp::Description* offer_out) {
  auto offer_text = pc.create_offer();
  if (!offer_text) return false;
  auto offer = sdp::parse(*offer_text);
  if (!offer) return false;
  c.server_ufrag = offer->ufrag();
  c.server_pwd = offer->pwd();
  c.server_fp = offer->fp();
  std::string sending_mid;
  BrowserSide side{c.ufrag, c.pwd, cert->fingerprint(), c.ssrc, "pub", "pub-track", "pub", 1000 + c.ssrc, 1};
  // A publisher answers as the sender of the first section's kind. A viewer passes an empty kind
  // and just receives.
  std::string answer = browser_answer(*offer, side, publish ? offer->media.at(0).kind : "", sending_mid);
  if (!pc.set_remote_description("answer", answer)) return false;
  if (offer_out) *offer_out = *offer;
  auto end = Clock::now() + 20s;
  auto next_check = Clock::now();
  uint8_t buf[2048];
  while (Clock::now() < end) {
    // Repeats the check every 50 ms until DTLS starts, so a lost datagram costs one interval and
    // not the whole 20 seconds.
    if (!c.dtls && Clock::now() >= next_check) {
      c.check(port);
      next_check = Clock::now() + 50ms;
    }
    // The 20 ms limit keeps the loop turning without traffic, so that checks and the DTLS tick
    // still run.
    pollfd p{c.sock.fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      ssize_t n = ::recv(c.sock.fd, buf, sizeof buf, 0);
      if (n > 0 && stun::looks_like_stun(Bytes(buf, size_t(n))) && !c.dtls) {
        // The first STUN message back is taken as the sign that the path works, and DTLS starts
        // once. The callback holds a reference to the client, so a Client must stay at its address
        // afterwards; viewers live behind unique_ptr for this.
        c.dtls = std::make_unique<DtlsSession>(cert, DtlsRole::Client, c.server_fp,
                                               [&c, port](Bytes d) { c.sock.send_to(port, d); });
        c.dtls->start();
      } else if (n > 0 && buf[0] >= 20 && buf[0] <= 63 && c.dtls) {
        c.dtls->receive(Bytes(buf, size_t(n)));
      }
    }
    if (c.dtls) c.dtls->tick();
    // Waits for both ends: the client may finish first, and media sent before the server has its
    // keys would be lost.
    if (c.dtls && c.dtls->state() == DtlsState::Connected && pc.state() == ConnState::Connected) {
      const auto& k = c.dtls->keys();
      // Outbound packets are sealed with the client's own half of the exported keys, k.local.
      c.out = std::move(*SrtpContext::create(k.profile, k.local, SrtpContext::Direction::Outbound));
      return true;
    }
  }
  return false;
}

// ---------------- the bare relay ----------------

struct GcmKey {
  // Holds the expanded key between packets, so that per-packet calls supply just a new IV.
  EVP_CIPHER_CTX* ctx = nullptr;
  uint8_t salt[12];
};

GcmKey gcm_key(const uint8_t* key, const uint8_t* salt, bool encrypt) {
  GcmKey k;
  k.ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(k.ctx, EVP_aes_128_gcm(), nullptr, key, nullptr, encrypt ? 1 : 0);
  std::memcpy(k.salt, salt, 12);
  return k;
}

void gcm_iv(const GcmKey& k, uint32_t ssrc, uint32_t roc, uint16_t seq, uint8_t* iv) {
  // The 12-byte nonce is two zero bytes, SSRC, rollover counter and sequence number, XORed with
  // the salt. SSRC 0x5000, counter 0 and sequence 1 give 00 00 00 00 50 00 00 00 00 00 00 01
  // before the XOR. A nonce must not repeat under one GCM key, which is why the rollover counter
  // is part of it.
  std::memset(iv, 0, 12);
  store32(iv + 2, ssrc);
  store32(iv + 6, roc);
  store16(iv + 10, seq);
  for (int i = 0; i < 12; ++i) iv[i] ^= k.salt[i];
}

// The SRTP key derivation (AES-CM PRF, rate 0): the session key and salt of RTP.
void derive(const uint8_t* master, const uint8_t* salt12, uint8_t* key16, uint8_t* salt_out12) {
  // Label 0 derives the encryption key and label 2 the salt. Each goes into byte 7 of the counter
  // block, and encrypting zeros in counter mode yields the raw key stream: 16 bytes for the key,
  // 12 for the salt.
  for (uint8_t label : {uint8_t(0), uint8_t(2)}) {
    uint8_t iv[16] = {}, zeros[16] = {};
    std::memcpy(iv, salt12, 12);
    iv[7] ^= label;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int outl;
    EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, master, iv);
    EVP_EncryptUpdate(c, label == 0 ? key16 : salt_out12, &outl, zeros, label == 0 ? 16 : 12);
    EVP_CIPHER_CTX_free(c);
  }
}

struct BareViewer {
  GcmKey key;
  uint32_t ssrc;
  // Transport-wide sequence number, counted per viewer because each viewer's stream stands for a
  // transport of its own.
  uint16_t twcc = 0;
  sockaddr_in to;
};

constexpr size_t kBareBatch = 32;

struct Bare {
  // The publisher's key material stands in for a handshake: bare, so set directly.
  uint8_t master[16], salt[12];
  GcmKey in;
  std::vector<BareViewer> viewers;
  Udp sock{false};
  bool batched = false;  // recvmmsg and one sendmmsg per read instead of per packet
  std::atomic<bool> stop{false};
  // Counts packets opened, once each however many viewers they go to, so it compares with the
  // per-viewer average taken for ours.
  std::atomic<uint64_t> packets{0};
  // Written by the relay thread as it ends. Read it after joining that thread.
  double cpu = 0;
  uint32_t roc = 0;
  uint16_t last = 0;
  bool first = true;

  Bare(const std::vector<uint16_t>& viewer_ports, bool batch) : batched(batch) {
    RAND_bytes(master, 16);
    RAND_bytes(salt, 12);
    uint8_t session_key[16], session_salt[12];
    derive(master, salt, session_key, session_salt);
    in = gcm_key(session_key, session_salt, false);
    for (size_t i = 0; i < viewer_ports.size(); ++i) {
      // Viewer keys are used directly, without derivation: nobody opens these packets, since the
      // sink just counts datagrams.
      uint8_t k[16], s[12];
      RAND_bytes(k, 16);
      RAND_bytes(s, 12);
      viewers.push_back({gcm_key(k, s, true), uint32_t(0x5000 + i), 0, loopback(viewer_ports[i])});
    }
    // A blocking receive gives up after 100 ms, so run() notices `stop` when no more packets come.
    timeval tv{0, 100000};
    setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // Opens one packet and seals a copy per viewer into `out` (one 1600-byte slot each), with
  // its message filled in; false when it does not open.
  bool relay(uint8_t* pkt, size_t len, uint8_t* out, mmsghdr* msgs, iovec* iov) {
    if (len < 12 + 16) return false;
    // The header is 12 bytes plus 4 per CSRC. With the extension bit set, add 4 bytes and the
    // extension's length in 32-bit words: no CSRCs and a one-word extension make 12 + 4 + 4 = 20.
    // The check after it keeps room for the 16-byte tag before anything is decrypted.
    size_t hdr = 12 + 4 * size_t(pkt[0] & 15);
    if ((pkt[0] & 0x10) && hdr + 4 <= len) hdr += 4 + 4 * size_t(load16(pkt + hdr + 2));
    if (hdr + 16 > len) return false;
    uint16_t seq = load16(pkt + 2);
    // A large step back means the 16-bit number wrapped: from 65535 to 0 the difference exceeds
    // 32768 and the counter rises. From 10 to 9 is mere reordering and leaves it alone.
    if (!first && seq < last && last - seq > 32768) ++roc;
    first = false;
    last = seq;
    uint8_t iv[12];
    int outl;
    gcm_iv(in, load32(pkt + 8), roc, seq, iv);
    size_t body = len - 16 - hdr;
    EVP_DecryptInit_ex(in.ctx, nullptr, nullptr, nullptr, iv);
    // The tag sits in the last 16 bytes and must be set before the final call, which compares it.
    EVP_CIPHER_CTX_ctrl(in.ctx, EVP_CTRL_AEAD_SET_TAG, 16, pkt + len - 16);
    // A null output makes these bytes additional data: the header is authenticated but not
    // encrypted. The next call decrypts the payload in place.
    EVP_DecryptUpdate(in.ctx, nullptr, &outl, pkt, int(hdr));
    EVP_DecryptUpdate(in.ctx, pkt + hdr, &outl, pkt + hdr, int(body));
    if (EVP_DecryptFinal_ex(in.ctx, pkt + hdr + body, &outl) != 1) return false;
    for (size_t v = 0; v < viewers.size(); ++v) {
      BareViewer& w = viewers[v];
      uint8_t* o = out + v * 1600;
      // Keeps the publisher's marker, payload type, sequence number and timestamp. The first byte
      // and the SSRC are then replaced.
      std::memcpy(o, pkt, 12);
      o[0] = 0x90;  // one extension block, no CSRCs
      store32(o + 8, w.ssrc);
      // A one-byte-header extension block of one word. 0x31 is id 3 with two bytes of data (the
      // length is stored minus one), then the viewer's counter and a padding byte.
      uint8_t ext[8] = {0xBE, 0xDE, 0, 1, 0x31, uint8_t(w.twcc >> 8), uint8_t(w.twcc), 0};
      ++w.twcc;
      std::memcpy(o + 12, ext, 8);
      std::memcpy(o + 20, pkt + hdr, body);
      // The sequence number is passed on unchanged, so the publisher's rollover counter holds for
      // the viewer's stream too.
      gcm_iv(w.key, w.ssrc, roc, seq, iv);
      EVP_EncryptInit_ex(w.key.ctx, nullptr, nullptr, nullptr, iv);
      // The authenticated header is 20 bytes: 12 fixed and 8 of extension. The payload follows,
      // then the tag, so 1100 bytes of payload make a 1136-byte datagram, within the 1600-byte
      // slot.
      EVP_EncryptUpdate(w.key.ctx, nullptr, &outl, o, 20);
      EVP_EncryptUpdate(w.key.ctx, o + 20, &outl, o + 20, int(body));
      EVP_EncryptFinal_ex(w.key.ctx, o + 20 + body, &outl);
      EVP_CIPHER_CTX_ctrl(w.key.ctx, EVP_CTRL_AEAD_GET_TAG, 16, o + 20 + body);
      iov[v] = {o, 20 + body + 16};
      msgs[v] = {};
      // Points into `viewers`, which must not grow while messages are queued. It is filled in the
      // constructor and left alone afterwards.
      msgs[v].msg_hdr.msg_name = &w.to;
      msgs[v].msg_hdr.msg_namelen = sizeof w.to;
      msgs[v].msg_hdr.msg_iov = &iov[v];
      msgs[v].msg_hdr.msg_iovlen = 1;
    }
    packets.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  void run(int cpu_id) {
    pin(cpu_id);
    double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const size_t nv = viewers.size(), reads = batched ? kBareBatch : 1;
    // Sized for the largest round, in which each packet read goes to every viewer: 32 reads and 4
    // viewers need 128 output slots. Nothing is allocated inside the loop.
    std::vector<uint8_t> in_buf(reads * 1600), out(reads * nv * 1600);
    std::vector<mmsghdr> in_msgs(reads), msgs(reads * nv);
    std::vector<iovec> in_iov(reads), iov(reads * nv);
    while (!stop.load(std::memory_order_relaxed)) {
      size_t got = 0, queued = 0;
      if (batched) {
        for (size_t i = 0; i < reads; ++i) {
          in_iov[i] = {in_buf.data() + i * 1600, 1600};
          in_msgs[i] = {};
          in_msgs[i].msg_hdr.msg_iov = &in_iov[i];
          in_msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // MSG_WAITFORONE blocks for the first datagram only, then takes what is already waiting,
        // so a batch adds no delay of its own.
        int n = ::recvmmsg(sock.fd, in_msgs.data(), unsigned(reads), MSG_WAITFORONE, nullptr);
        if (n <= 0) continue;
        got = size_t(n);
      } else {
        ssize_t n = ::recv(sock.fd, in_buf.data(), 1600, 0);
        if (n <= 0) continue;
        // Filled in by hand so that the loop below serves both ways of reading.
        in_msgs[0].msg_len = unsigned(n);
        got = 1;
      }
      // `queued` moves on only when a packet opens, so the slots of a rejected one are used again
      // by the next. Messages of all packets end up side by side for a single send.
      for (size_t i = 0; i < got; ++i) {
        if (relay(in_buf.data() + i * 1600, in_msgs[i].msg_len, out.data() + queued * 1600, msgs.data() + queued,
                  iov.data() + queued))
          queued += nv;
      }
      // A total of one means one viewer and one packet, hence viewers[0].
      if (queued == 1) {
        ::sendto(sock.fd, iov[0].iov_base, iov[0].iov_len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&viewers[0].to),
                 sizeof viewers[0].to);
      } else if (queued > 1) {
        ::sendmmsg(sock.fd, msgs.data(), unsigned(queued), MSG_DONTWAIT);
      }
    }
    cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
  }
};

// ---------------- generator and sink ----------------

// Sends `rate` packets per second, evenly spaced, for `seconds`, protecting each with `ctx`.
struct Generator {
  double cpu = 0;
  uint64_t sent = 0;
  // `from`: the socket to send from (ours takes media only from the address that passed ICE).
  void run(int cpu_id, int from, SrtpContext& ctx, uint16_t port, uint32_t ssrc, uint8_t pt, uint8_t twcc_id,
           size_t payload, int rate, int seconds, uint16_t& seq) {
    pin(cpu_id);
    double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    sockaddr_in to = loopback(port);
    std::vector<uint8_t> body(payload, 0x5a);
    uint8_t buf[1600 + kSrtpTrailer];
    auto t0 = Clock::now();
    // The gap between packets: 50000 per second gives 20000 ns.
    auto gap = std::chrono::nanoseconds(1'000'000'000 / rate);
    uint64_t total = uint64_t(rate) * uint64_t(seconds);
    for (uint64_t i = 0; i < total; ++i) {
      // Spins instead of sleeping, as a sleep is too coarse for gaps of microseconds. Send times
      // are reckoned from t0, so a late packet does not push back those after it.
      while (Clock::now() < t0 + gap * i) {
      }
      uint8_t tw[2];
      // The transport-wide number simply repeats the RTP sequence number, as this generator sends
      // one stream.
      store16(tw, seq);
      rtp::Extension ext{twcc_id, Bytes(tw, 2)};
      size_t n = rtp::build(MutBytes(buf, 1600), {false, pt, seq, uint32_t(seq) * 960u, ssrc}, std::span(&ext, 1), body);
      // `seq` belongs to the caller and carries on from run to run, so a later run with the same
      // SRTP context does not repeat numbers. At 50000 packets a second it wraps about every 1.3
      // seconds.
      ++seq;
      if (!ctx.protect_rtp(buf, n, sizeof buf)) continue;
      ::sendto(from, buf, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ++sent;
    }
    cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
  }
};

// Drains the viewers' sockets and keeps every connection of ours alive with a check a second.
struct Sink {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  // Refreshed on each turn of the loop, because another thread cannot read this thread's CPU clock
  // through CLOCK_THREAD_CPUTIME_ID. A reader may see a value one turn old.
  std::atomic<double> cpu{0};
  void run(int cpu_id, std::vector<Client*> clients, uint16_t mux_port) {
    pin(cpu_id);
    std::vector<pollfd> fds;
    for (auto* c : clients) fds.push_back({c->sock.fd, POLLIN, 0});
    auto next_check = Clock::now();
    std::vector<uint8_t> buf(64 * 2048);
    std::vector<mmsghdr> msgs(64);
    std::vector<iovec> iov(64);
    // Every read reuses these 64 buffers. The contents are overwritten unread, as just the number
    // of datagrams matters.
    for (size_t i = 0; i < 64; ++i) {
      iov[i] = {buf.data() + i * 2048, 2048};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop.load()) {
      cpu.store(cpu_seconds(CLOCK_THREAD_CPUTIME_ID));
      if (Clock::now() >= next_check) {
        for (auto* c : clients) c->check(mux_port);
        next_check = Clock::now() + 1s;
      }
      // The 50 ms limit bounds how long `stop` and the next check can wait when nothing arrives.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (auto& p : fds) {
        if (!(p.revents & POLLIN)) continue;
        // Takes at most 64 datagrams from a socket before moving to the next one. What is left
        // makes the next poll return at once.
        int n = ::recvmmsg(p.fd, msgs.data(), 64, MSG_DONTWAIT, nullptr);
        // Counts whatever arrives, answers to the checks included, so the delivered figure can
        // slightly exceed the media packets.
        if (n > 0) received.fetch_add(uint64_t(n), std::memory_order_relaxed);
      }
    }
  }
};

// ---------------- one case ----------------

struct Result1 {
  double pps_per_core = 0;
  double cpu = 0;
  uint64_t packets = 0;
  uint64_t delivered = 0;
};

// CPU seconds of every thread of this process, by thread id.
std::map<int, double> thread_cpu_table() {
  std::map<int, double> out;
  std::string dir = "/proc/self/task";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::FILE* f = std::fopen((e.path() / "stat").c_str(), "r");
    // A thread may end between the listing and the open; it is then left out.
    if (!f) continue;
    char line[1024];
    size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = 0;
    // The thread's name stands in parentheses and may itself hold spaces or parentheses, so
    // parsing starts after the last one.
    const char* p = std::strrchr(line, ')');
    unsigned long long ut = 0, st = 0;
    // Skips the eleven fields from the state onward, then reads user and system time. Both are in
    // clock ticks, so small differences between two tables are coarse.
    if (p && std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) == 2)
      out[std::atoi(e.path().filename().c_str())] = double(ut + st) / double(sysconf(_SC_CLK_TCK));
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // An even count gives the upper of the two middle values: 1, 2, 3, 4 yields 3. An empty list
  // gives 0.
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Ours {
  std::shared_ptr<UdpMux> mux;
  std::shared_ptr<Certificate> cert = *Certificate::generate();
  std::shared_ptr<PeerConnection> pub;
  Client pub_client;
  std::vector<std::shared_ptr<PeerConnection>> viewers;
  std::vector<std::unique_ptr<Client>> viewer_clients;
  std::shared_ptr<TrackLocal> local;
  std::atomic<uint64_t> write_failures{0};
  // Both are read from the offer in setup(). A payload type still 0 at the end makes setup fail.
  uint8_t pt = 0, twcc_id = 0;

  bool setup(size_t n, bool video, int relay_cpu) {
    // Order matters: the mux is opened while this thread is pinned, and the thread's mask is
    // changed afterwards. The mux stays on the relay CPU, while the calling thread moves to the
    // others and does not compete with it.
    pin(relay_cpu);  // the mux thread inherits it
    auto m = UdpMux::open("127.0.0.1", 0);
    if (!m) return false;
    mux = *m;
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int c = 0; c < int(std::thread::hardware_concurrency()); ++c)
      if (c != relay_cpu) CPU_SET(c, &all);
    pthread_setaffinity_np(pthread_self(), sizeof all, &all);

    const auto& engine = Engine::standard();
    CodecParams codec = video ? engine.of_kind(MediaKind::Video)[0] : engine.codecs()[0];
    local = std::make_shared<TrackLocal>("fwd", "stream", codec);
    pub = PeerConnection::create({mux, &engine, {}, {}, {}});
    PcHandlers h;
    h.on_track = [this](std::shared_ptr<RemoteTrack> remote, std::shared_ptr<Receiver>) {
      auto l = local;
      // The forwarding path under test: each packet of the publisher's track is written raw to the
      // local track, which fans it out to the bound senders. The handler captures `this`, so Ours
      // must stay in place and outlive the traffic.
      remote->on_rtp([this, l](const rtp::Packet&, Bytes raw) {
        if (!l->write(raw)) write_failures.fetch_add(1, std::memory_order_relaxed);
      });
    };
    pub->set_handlers(h);
    pub->add_transceiver(video ? MediaKind::Video : MediaKind::Audio, sdp::Direction::RecvOnly);
    sdp::Description offer;
    if (!connect(*pub, pub_client, mux->port(), cert, true, &offer)) return false;
    // The publisher must use the numbers the server offered, so the payload type of the first
    // listed codec and the id of the transport-wide extension are taken from there.
    for (const auto& media : offer.media) {
      if (!media.codecs.empty() && !pt) pt = media.codecs[0].pt;
      for (const auto& e : media.extmaps)
        if (e.uri.find("transport-wide-cc") != std::string::npos) twcc_id = uint8_t(e.id);
    }
    for (size_t i = 0; i < n; ++i) {
      auto pc = PeerConnection::create({mux, &engine, {}, {}, {}});
      // Added before connect() so that the offer already has a section for the track, which the
      // answer then binds.
      pc->add_track(local);
      auto c = std::make_unique<Client>();
      if (!connect(*pc, *c, mux->port(), cert, false, nullptr)) return false;
      viewers.push_back(pc);
      viewer_clients.push_back(std::move(c));
    }
    return pt != 0;
  }
  // A sum over all viewers: one packet sent to 4 viewers counts 4. run_case divides by the number
  // of viewers to get packets.
  uint64_t forwarded() const {
    uint64_t n = 0;
    for (auto& v : viewers) n += v->counters().forwarded.load();
    return n;
  }
};

struct Case {
  const char* name;
  size_t viewers;
  size_t payload;
  bool video;
  int rate;
};

void run_case(const Case& cs, int pairs, int seconds, int relay_cpu, int gen_cpu, int sink_cpu, bool bare_batched) {
  Ours ours;
  if (!ours.setup(cs.viewers, cs.video, relay_cpu)) {
    std::printf("%s: our connections could not be set up\n", cs.name);
    std::exit(1);
  }
  // The publisher's client is here as well, since its connection also needs the regular checks to
  // stay alive.
  std::vector<Client*> sinks{&ours.pub_client};
  std::vector<uint16_t> ports;
  for (auto& c : ours.viewer_clients) {
    sinks.push_back(c.get());
    ports.push_back(c->sock.port);
  }
  Sink sink;
  std::thread sink_thread([&] { sink.run(sink_cpu, sinks, ours.mux->port()); });
  // One counter per side, as each side sees its own stream. Ours keeps its SRTP context from the
  // warm-up through all runs, so its numbers must continue.
  uint16_t seq_ours = 1, seq_bare = 1;

  // Warm-up: the first packets make the remote track and bind the forwarding.
  {
    Generator g;
    g.run(gen_cpu, ours.pub_client.sock.fd, *ours.pub_client.out, ours.mux->port(), ours.pub_client.ssrc, ours.pt, ours.twcc_id, cs.payload,
          1000, 1, seq_ours);
  }
  {
    auto st = ours.pub->selected_pair();
    std::printf("  [setup: %zu bound, %llu received, %llu unprotect failures, %llu forwarded, %llu failed writes, pt %d twcc %d]\n",
                ours.local->bound(), (unsigned long long)st.packets_received, (unsigned long long)st.unprotect_failures,
                (unsigned long long)ours.forwarded(), (unsigned long long)ours.write_failures.load(), ours.pt, ours.twcc_id);
  }
  std::vector<double> ours_rates, bare_rates;
  auto run_ours = [&] {
    auto threads0 = thread_cpu_table();
    uint64_t f0 = ours.forwarded(), d0 = sink.received.load();
    double p0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), s0 = sink.cpu.load();
    Generator g;
    std::thread t([&] {
      g.run(gen_cpu, ours.pub_client.sock.fd, *ours.pub_client.out, ours.mux->port(), ours.pub_client.ssrc, ours.pt, ours.twcc_id, cs.payload,
            cs.rate, seconds, seq_ours);
    });
    t.join();
    // Lets packets still in flight be forwarded, and the sink publish its latest CPU time, before
    // the figures are read.
    std::this_thread::sleep_for(200ms);
    // Process time minus generator and sink leaves the cost of ours: the mux thread and whatever
    // else the connections run.
    double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - p0 - g.cpu - (sink.cpu.load() - s0);
    // With 4 viewers, 300000 forwarded copies are 75000 packets, which is what 25000 a second for
    // 3 seconds sends.
    uint64_t packets = (ours.forwarded() - f0) / cs.viewers;
    Result1 r{double(packets) / cpu, cpu, packets, sink.received.load() - d0};
    std::printf("  ours  %9.0f packets/s per core  (%llu packets of %llu sent, %.3f CPU s, %llu datagrams delivered)\n",
                r.pps_per_core, (unsigned long long)packets, (unsigned long long)g.sent, cpu,
                (unsigned long long)r.delivered);
    ours_rates.push_back(r.pps_per_core);
    if (std::getenv("THREADS")) {
      auto threads1 = thread_cpu_table();
      for (auto& [tid, t] : threads1) {
        // A thread started since the first table reads as 0 there, so all its time counts.
        double d = t - threads0[tid];
        if (d > 0.01) std::printf("    thread %d: %.3f CPU s\n", tid, d);
      }
    }
  };
  auto run_bare = [&] {
    Bare bare(ports, bare_batched);
    // The SRTP context takes key and salt as one block: 16 + 12 = 28 bytes.
    std::vector<uint8_t> key(28);
    std::memcpy(key.data(), bare.master, 16);
    std::memcpy(key.data() + 16, bare.salt, 12);
    auto protect = std::move(*SrtpContext::create(SrtpProfile::AeadAes128Gcm, key, SrtpContext::Direction::Outbound));
    uint64_t d0 = sink.received.load();
    Udp gen_sock(true);
    std::thread relay([&] { bare.run(relay_cpu); });
    Generator g;
    std::thread t([&] {
      g.run(gen_cpu, gen_sock.fd, *protect, bare.sock.port, 0xabcdef, ours.pt, 3, cs.payload, cs.rate, seconds, seq_bare);
    });
    t.join();
    std::this_thread::sleep_for(200ms);
    // The relay leaves its loop at the next receive timeout at the latest. Its CPU time is set on
    // the way out, so it must be joined before the division below.
    bare.stop = true;
    relay.join();
    uint64_t packets = bare.packets.load();
    std::printf("  bare  %9.0f packets/s per core  (%llu packets of %llu sent, %.3f CPU s, %llu datagrams delivered)\n",
                double(packets) / bare.cpu, (unsigned long long)packets, (unsigned long long)g.sent, bare.cpu,
                (unsigned long long)(sink.received.load() - d0));
    bare_rates.push_back(double(packets) / bare.cpu);
  };
  std::printf("%s: %zu viewer(s) x %zu-byte payloads, %d packets/s for %d s, relay on CPU %d\n", cs.name, cs.viewers,
              cs.payload, cs.rate, seconds, relay_cpu);
  for (int i = 0; i < pairs; ++i) {
    // Swaps which side goes first on every other pair, so that a machine slowly speeding up or
    // slowing down does not favour one of them.
    if (i % 2 == 0) {
      run_ours();
      run_bare();
    } else {
      run_bare();
      run_ours();
    }
  }
  // The sink goes first because it uses the clients' sockets and the mux's port. The connections
  // are then closed while the mux still runs, and the mux stops last.
  sink.stop = true;
  sink_thread.join();
  double o = median(ours_rates), b = median(bare_rates);
  if (ours.write_failures.load()) std::printf("  (ours: %llu failed writes)\n", (unsigned long long)ours.write_failures.load());
  std::printf("  median: ours %.0f, bare relay %.0f packets/s per core\n", o, b);
  std::printf("ratio %.2f\n", b > 0 ? o / b : 0.0);
  for (auto& v : ours.viewers) v->close();
  ours.pub->close();
  ours.mux->stop();
}

}  // namespace

int main() {
  int pairs = env_int("PAIRS", 3), seconds = env_int("SECONDS", 3);
  int relay_cpu = env_int("RELAY_CPU", 1), gen_cpu = env_int("GEN_CPU", 2), sink_cpu = env_int("SINK_CPU", 3);
  bool bare_batched = env_int("BARE_BATCH", 0) != 0;
  double load[3] = {};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    // A load of -1 in the output means the line could not be parsed.
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("rtc relay bench: %u CPUs, load average %.2f %.2f %.2f; AES-128-GCM; interleaved pairs: %d; bare relay %s\n",
              std::thread::hardware_concurrency(), load[0], load[1], load[2], pairs,
              bare_batched ? "batched (recvmmsg, one sendmmsg per read)" : "per packet (recv, one sendto/sendmmsg)");
  // Seeds the ufrags and SSRCs that each Client draws from std::rand, so it has to come before the
  // first client is built.
  std::srand(unsigned(time(nullptr)));
  const Case cases[] = {
      {"audio", 1, 160, false, env_int("RATE_AUDIO", 50000)},
      {"video", 4, 1100, true, env_int("RATE_VIDEO", 25000)},
  };
  // Matched as a substring: "audio,video" runs both cases and an unset variable runs all of them,
  // but an empty one matches none.
  const char* only = std::getenv("CASES");  // e.g. "video"
  for (const auto& c : cases)
    if (!only || std::strstr(only, c.name)) run_case(c, pairs, seconds, relay_cpu, gen_cpu, sink_cpu, bare_batched);
  return 0;
}
