#include "rtc/udp_mux.h"

#include "common/error_codes.h"

#include "rtc/send_batch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace rtc {
namespace {

constexpr auto kTick = std::chrono::milliseconds(20);
// The socket's receive timeout: the longest a tick or a stop request waits for the thread.
constexpr auto kWait = std::chrono::milliseconds(5);
constexpr size_t kRecvBatch = 32;
constexpr size_t kMaxDatagram = 1600;

Address from_sockaddr(const sockaddr_storage& ss) {
  Address a;
  if (ss.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(a.ip.data(), &s->sin_addr, 4);
    a.port = ntohs(s->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    // A v4-mapped source on a dual-stack socket is reported as plain IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) {
      std::memcpy(a.ip.data(), reinterpret_cast<const uint8_t*>(&s->sin6_addr) + 12, 4);
    } else {
      a.v6 = true;
      std::memcpy(a.ip.data(), &s->sin6_addr, 16);
    }
    a.port = ntohs(s->sin6_port);
  }
  return a;
}

}  // namespace

Result<std::shared_ptr<UdpMux>> UdpMux::open(const std::string& ip, uint16_t port) {
  Address bind_addr;
  bind_addr.port = port;
  if (!Address::parse_ip(ip, bind_addr)) return fail("bad media bind address: " + ip);
  // Blocking for the mux thread's reads (bounded by the receive timeout); every send passes
  // MSG_DONTWAIT.
  int fd = ::socket(bind_addr.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("media socket: ") + std::strerror(errno));
  timeval wait{0, suseconds_t(std::chrono::microseconds(kWait).count())};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (bind_addr.v6) {
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  int bufsize = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  sockaddr_storage ss;
  socklen_t sl = to_sockaddr(bind_addr, bind_addr.v6, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
    const int e = errno;
    ::close(fd);
    std::string text = "media port " + std::to_string(port) + ": " + std::strerror(e);
    if (e == EADDRINUSE) return fail(std::string(qirova::kErrAddressInUse), std::move(text));
    return fail(std::move(text));
  }
  sl = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  auto mux = std::shared_ptr<UdpMux>(new UdpMux());
  mux->fd_ = fd;
  mux->sock_v6_ = bind_addr.v6;
  mux->local_ = bind_addr;
  mux->local_.port = from_sockaddr(ss).port;
  mux->port_ = mux->local_.port;
  mux->batch_ = std::make_unique<SendBatch>(mux->sock_v6_);
  mux->thread_ = std::thread([m = mux.get(), st = mux->stop_.get_token()] { m->run(st); });
  return mux;
}

UdpMux::~UdpMux() {
  stop();
  if (fd_ >= 0) ::close(fd_);
}

void UdpMux::stop() {
  if (thread_.joinable()) {
    stop_.request_stop();
    thread_.join();
  }
  // No datagram reaches a client any more. Clients hold the mux, so the maps' references
  // would keep both alive for good; they go, outside the lock, since a client's destructor
  // may come back to remove itself.
  decltype(by_ufrag_) ufrags;
  decltype(by_addr_) addrs;
  {
    std::unique_lock lock(mu_);
    ufrags.swap(by_ufrag_);
    addrs.swap(by_addr_);
  }
  tick_list_.clear();
}

bool UdpMux::send(const Address& to, Bytes data) {
  // On the mux thread, sends made while a burst is handled leave together after it.
  if (batch_ && std::this_thread::get_id() == thread_id_.load(std::memory_order_relaxed)) return batch_->add(fd_, to, data);
  sockaddr_storage ss;
  socklen_t sl = to_sockaddr(to, sock_v6_, ss);
  return ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), sl) ==
         ssize_t(data.size());
}

void UdpMux::add_client(const std::string& ufrag, std::shared_ptr<MuxClient> c) {
  std::unique_lock lock(mu_);
  by_ufrag_[ufrag] = std::move(c);
}

void UdpMux::remove_client(const std::string& ufrag, MuxClient* c) {
  std::vector<Address> released;
  {
    std::unique_lock lock(mu_);
    auto it = by_ufrag_.find(ufrag);
    if (it != by_ufrag_.end() && it->second.get() == c) by_ufrag_.erase(it);
    for (auto a = by_addr_.begin(); a != by_addr_.end();) {
      if (a->second.get() != c) {
        ++a;
        continue;
      }
      released.push_back(a->first);
      a = by_addr_.erase(a);
    }
  }
  if (released.empty()) return;
  if (auto h = released_.load()) (*h)(std::move(released));
}

void UdpMux::set_released_handler(ReleasedHandler h) {
  released_.store(h ? std::make_shared<const ReleasedHandler>(std::move(h)) : nullptr);
}

void UdpMux::bind_address(const Address& from, std::shared_ptr<MuxClient> c) {
  std::unique_lock lock(mu_);
  by_addr_[from] = std::move(c);
}

void UdpMux::run(std::stop_token st) {
  // Fixed buffers, reused: one receive call takes what is queued, up to kRecvBatch datagrams,
  // and the sends made while they are handled leave in one sendmmsg after them.
  struct Slot {
    alignas(16) uint8_t data[2048];  // room past the largest datagram for in-place work
    sockaddr_storage from;
    iovec iov;
  };
  auto slots = std::make_unique<std::array<Slot, kRecvBatch>>();
  std::array<mmsghdr, kRecvBatch> msgs{};
  thread_id_.store(std::this_thread::get_id());
  auto next_tick = Clock::now() + kTick;
  while (!st.stop_requested()) {
    auto now = Clock::now();
    if (now >= next_tick) {
      tick(now);
      batch_->flush(fd_);
      next_tick = now + kTick;
    }
    for (size_t i = 0; i < kRecvBatch; ++i) {
      Slot& s = (*slots)[i];
      s.iov = {s.data, kMaxDatagram};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &s.from;
      msgs[i].msg_hdr.msg_namelen = sizeof s.from;
      msgs[i].msg_hdr.msg_iov = &s.iov;
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Blocks for the first datagram (at most kWait, the socket's receive timeout), then takes
    // the rest without waiting.
    int n = ::recvmmsg(fd_, msgs.data(), unsigned(kRecvBatch), MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) {
      counters_.received.fetch_add(1, std::memory_order_relaxed);
      // A longer datagram is cut and dropped.
      size_t len = msgs[size_t(i)].msg_len;
      if ((msgs[size_t(i)].msg_hdr.msg_flags & MSG_TRUNC) || len == 0) {
        counters_.dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      Slot& s = (*slots)[size_t(i)];
      handle(MutBytes(s.data, len), from_sockaddr(s.from));
    }
    batch_->flush(fd_);
  }
}

void UdpMux::handle(MutBytes d, const Address& from) {
  uint8_t b = d[0];
  if (b <= 3) return handle_stun(d, from);
  bool dtls = b >= 20 && b <= 63;
  bool media = b >= 128 && b <= 191;
  if (!dtls && !media) {
    if (!offer_unclaimed(d, from)) counters_.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::shared_ptr<MuxClient> keep;
  {
    std::shared_lock lock(mu_);
    auto it = by_addr_.find(from);
    if (it != by_addr_.end()) keep = it->second;
  }
  if (!keep) {
    if (!offer_unclaimed(d, from)) counters_.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  keep->on_datagram(d, from);
}

void UdpMux::set_unclaimed_handler(UnclaimedHandler h) {
  unclaimed_.store(h ? std::make_shared<const UnclaimedHandler>(std::move(h)) : nullptr);
}

bool UdpMux::offer_unclaimed(MutBytes d, const Address& from) {
  auto h = unclaimed_.load();
  return h && (*h)(d, from);
}

void UdpMux::handle_stun(MutBytes d, const Address& from) {
  auto m = stun::Message::parse(d);
  if (!m) {
    counters_.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (m->type() == stun::kBindingRequest) {
    auto user = m->text(stun::kUsername);
    if (!user || !m->has_integrity()) return reject(*m, from, 400, "Bad Request");
    auto colon = user->find(':');
    std::string local(user->substr(0, colon));
    std::shared_ptr<MuxClient> c;
    {
      std::shared_lock lock(mu_);
      auto it = by_ufrag_.find(local);
      if (it != by_ufrag_.end()) c = it->second;
    }
    if (!c || colon == std::string_view::npos) return reject(*m, from, 401, "Unauthorized");
    c->on_stun_request(*m, from);
    return;
  }
  std::shared_ptr<MuxClient> c;
  {
    std::shared_lock lock(mu_);
    auto it = by_addr_.find(from);
    if (it != by_addr_.end()) c = it->second;
  }
  if (c) c->on_stun_other(*m, from);
  else if (!offer_unclaimed(d, from)) counters_.dropped.fetch_add(1, std::memory_order_relaxed);
}

void UdpMux::reject(const stun::Message& m, const Address& from, int code, const char* reason) {
  counters_.stun_rejected.fetch_add(1, std::memory_order_relaxed);
  uint8_t out[128];
  if (size_t n = stun::build_error(out, m.txid(), stun::kBindingError, code, reason)) send(from, Bytes(out, n));
}

void UdpMux::tick(Clock::time_point now) {
  {
    std::shared_lock lock(mu_);
    tick_list_.clear();
    for (auto& [u, c] : by_ufrag_) tick_list_.push_back(c);
  }
  for (auto& c : tick_list_) c->on_tick(now);
  tick_list_.clear();
}

}  // namespace rtc
