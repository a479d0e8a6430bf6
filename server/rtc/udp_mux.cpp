#include "rtc/udp_mux.h"

#include "common/error_codes.h"

#include "rtc/pktinfo.h"
#include "rtc/send_batch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace rtc {
namespace {

constexpr auto kTick = std::chrono::milliseconds(20);
// The socket's receive timeout while connections exist: the longest a tick or a stop request
// waits for the thread. Without connections the thread sleeps in poll instead.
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
    if (e == EACCES) return fail(std::string(qirova::kErrBindNotPermitted), std::move(text));
    return fail(std::move(text));
  }
  // Answers leave from the address each request was sent to.
  if (!receive_destinations(fd, bind_addr.v6)) {
    const int e = errno;
    ::close(fd);
    return fail("media port " + std::to_string(port) + ": destination addresses: " + std::strerror(e));
  }
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int e = errno;
    ::close(fd);
    return fail(std::string("media port eventfd: ") + std::strerror(e));
  }
  sl = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  auto mux = std::shared_ptr<UdpMux>(new UdpMux());
  mux->fd_ = fd;
  mux->wake_fd_ = wake;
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
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void UdpMux::wake() {
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void UdpMux::stop() {
  if (thread_.joinable()) {
    stop_.request_stop();
    wake();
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
    clients_.store(0, std::memory_order_relaxed);
  }
  tick_list_.clear();
}

bool UdpMux::send(const Path& path, Bytes data) {
  // On the mux thread, sends made while a burst is handled leave together after it.
  if (batch_ && std::this_thread::get_id() == thread_id_.load(std::memory_order_relaxed))
    return batch_->add(fd_, path.remote, path.local, data);
  sockaddr_storage ss;
  PktinfoBuf ctrl;
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  msghdr m{};
  m.msg_name = &ss;
  m.msg_namelen = to_sockaddr(path.remote, sock_v6_, ss);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (size_t n = source_control(path.local, sock_v6_, ctrl)) {
    m.msg_control = ctrl.bytes;
    m.msg_controllen = n;
  }
  return ::sendmsg(fd_, &m, MSG_DONTWAIT) == ssize_t(data.size());
}

void UdpMux::add_client(const std::string& ufrag, std::shared_ptr<MuxClient> c) {
  {
    std::unique_lock lock(mu_);
    by_ufrag_[ufrag] = std::move(c);
    clients_.store(by_ufrag_.size(), std::memory_order_relaxed);
  }
  // The thread may be asleep for want of connections; this one needs its ticks.
  wake();
}

void UdpMux::remove_client(const std::string& ufrag, MuxClient* c) {
  std::vector<Address> released;
  {
    std::unique_lock lock(mu_);
    auto it = by_ufrag_.find(ufrag);
    if (it != by_ufrag_.end() && it->second.get() == c) by_ufrag_.erase(it);
    clients_.store(by_ufrag_.size(), std::memory_order_relaxed);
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

void UdpMux::sleep_while_idle(std::stop_token& st) {
  while (!st.stop_requested() && clients_.load(std::memory_order_relaxed) == 0) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
    }
    if (fds[0].revents) return;  // a datagram (or an error): the loop's read takes it
  }
}

void UdpMux::run(std::stop_token st) {
  // Fixed buffers, reused: one receive call takes what is queued, up to kRecvBatch datagrams,
  // and the sends made while they are handled leave in one sendmmsg after them.
  struct Slot {
    alignas(16) uint8_t data[2048];  // room past the largest datagram for in-place work
    sockaddr_storage from;
    PktinfoBuf ctrl;  // the address the datagram was sent to
    iovec iov;
  };
  auto slots = std::make_unique<std::array<Slot, kRecvBatch>>();
  std::array<mmsghdr, kRecvBatch> msgs{};
  pthread_setname_np(pthread_self(), "media-port");
  thread_id_.store(std::this_thread::get_id());
  auto next_tick = Clock::now() + kTick;
  while (!st.stop_requested()) {
    auto now = Clock::now();
    if (clients_.load(std::memory_order_relaxed) == 0) {
      sleep_while_idle(st);
      now = Clock::now();
      next_tick = now + kTick;
    } else if (now >= next_tick) {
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
      msgs[i].msg_hdr.msg_control = s.ctrl.bytes;
      msgs[i].msg_hdr.msg_controllen = sizeof s.ctrl.bytes;
    }
    // Blocks for the first datagram (at most kWait, the socket's receive timeout), then takes
    // the rest without waiting.
    int n = ::recvmmsg(fd_, msgs.data(), unsigned(kRecvBatch), MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) {
      counters_.received.fetch_add(1, std::memory_order_relaxed);
      // A longer datagram is cut and dropped.
      const msghdr& h = msgs[size_t(i)].msg_hdr;
      size_t len = msgs[size_t(i)].msg_len;
      if ((h.msg_flags & MSG_TRUNC) || len == 0) {
        counters_.dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      Slot& s = (*slots)[size_t(i)];
      handle(MutBytes(s.data, len), Path{from_sockaddr(s.from), destination_of(h, port_)});
    }
    batch_->flush(fd_);
  }
}

void UdpMux::handle(MutBytes d, const Path& path) {
  const Address& from = path.remote;
  uint8_t b = d[0];
  if (b <= 3) return handle_stun(d, path);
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

void UdpMux::handle_stun(MutBytes d, const Path& path) {
  const Address& from = path.remote;
  auto m = stun::Message::parse(d);
  if (!m) {
    counters_.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (m->type() == stun::kBindingRequest) {
    auto user = m->text(stun::kUsername);
    if (!user || !m->has_integrity()) return reject(*m, path, 400, "Bad Request");
    auto colon = user->find(':');
    std::string local(user->substr(0, colon));
    std::shared_ptr<MuxClient> c;
    {
      std::shared_lock lock(mu_);
      auto it = by_ufrag_.find(local);
      if (it != by_ufrag_.end()) c = it->second;
    }
    if (!c || colon == std::string_view::npos) return reject(*m, path, 401, "Unauthorized");
    c->on_stun_request(*m, path);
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

void UdpMux::reject(const stun::Message& m, const Path& path, int code, const char* reason) {
  counters_.stun_rejected.fetch_add(1, std::memory_order_relaxed);
  uint8_t out[128];
  if (size_t n = stun::build_error(out, m.txid(), stun::kBindingError, code, reason)) send(path, Bytes(out, n));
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
