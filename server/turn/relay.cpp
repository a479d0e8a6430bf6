// The relay's sockets and its one event loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/log.h"
#include "rtc/pktinfo.h"
#include "turn/relay_impl.h"
#include "turn/sockaddr.h"
#include "turn/wire.h"

namespace qirova::turn {
namespace {

constexpr size_t kTcpInMax = 65536 + 64;
// Bytes that may wait for one slow TCP client before tcp_write starts to drop messages.
constexpr size_t kTcpOutMax = 1 << 20;

std::string err_text() { return std::strerror(errno); }

Result<int> open_socket(bool v6, bool tcp, uint16_t port) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(err_text());
  int one = 1;
  // Without this the IPv6 socket would also claim the IPv4 side of the port, which the IPv4
  // listener already holds.
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (tcp) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!tcp) {
    // A request only: the kernel may grant less, and the socket works with whatever it gets.
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  rtc::Address any;
  any.v6 = v6;
  any.port = port;
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(any, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (tcp && ::listen(fd, 128) != 0)) {
    // The text is taken before close, which may overwrite errno.
    std::string e = err_text();
    ::close(fd);
    return fail(e);
  }
  return fd;
}

// A UDP listener also reports each datagram's destination, so that answers leave from the
// address the client wrote to.
Result<int> open_udp_listener(bool v6, uint16_t port) {
  auto fd = open_socket(v6, false, port);
  if (fd && !rtc::receive_destinations(*fd, v6)) {
    std::string e = err_text();
    ::close(*fd);
    return fail(e);
  }
  return fd;
}

uint16_t bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return from_sockaddr(ss).port;
}

// The kernel keeps the raw pointer and hands it back with each event, so an endpoint must not move
// or be freed while events for it can still arrive.
bool add_to_epoll(int epfd, Endpoint* ep, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = ep;
  return epoll_ctl(epfd, EPOLL_CTL_ADD, ep->fd, &ev) == 0;
}

// Changes the events of a descriptor already in the epoll set; 0 keeps it registered but stops
// reports of readiness to read.
bool watch(int epfd, Endpoint* ep, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = ep;
  return epoll_ctl(epfd, EPOLL_CTL_MOD, ep->fd, &ev) == 0;
}

uint64_t process_descriptor_limit() {
  rlimit rl{};
  // With no usable limit the budget is worked out as if it were 1048576.
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return rl.rlim_cur;
}

// A failed accept that concerns only the connection being accepted.
bool accept_error_is_per_connection(int e) {
  // Linux also reports network errors already pending on the new connection through accept. The
  // listener itself still works after these, so the caller goes on to the next connection instead
  // of pausing.
  return e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM || e == ENETDOWN || e == ENOPROTOOPT ||
         e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP || e == ENETUNREACH;
}

}  // namespace

// Rounding favours the reserve, then the relayed sockets. A limit of 1023 gives 511 usable and 512
// reserved; the 511 become 255 TCP connections and 256 allocations.
DescriptorBudget DescriptorBudgetFor(uint64_t limit) {
  DescriptorBudget b;
  b.limit = limit;
  b.reserve = limit - limit / 2;
  const uint64_t usable = limit / 2;
  b.max_tcp_connections = size_t(usable / 2);
  b.max_allocations = size_t(usable - usable / 2);
  return b;
}

RelayControl::~RelayControl() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void RelayControl::end_user(std::string user_part) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    pending_.users.push_back(std::move(user_part));
  }
  // Called after the lock is released, so the relay's thread does not wake only to wait for it.
  wake();
}

void RelayControl::release_relayed(std::vector<rtc::Address> sources) {
  if (sources.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    pending_.sources.insert(pending_.sources.end(), sources.begin(), sources.end());
  }
  wake();
}

RelayControl::Pending RelayControl::take() {
  std::lock_guard lock(mu_);
  // The whole batch is swapped out under the lock and handled without it, so other threads never
  // wait for the work itself.
  return std::exchange(pending_, {});
}

void RelayControl::wake() {
  uint64_t one = 1;
  // The eventfd is a counter, so several wakes before the next read merge into one. The result can
  // be ignored: a write refused because the counter is full means a wake is pending anyway.
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void RelayControl::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  pending_ = {};
}

int64_t Relay::Impl::now() const { return opt.now ? opt.now() : std::chrono::duration_cast<std::chrono::seconds>(
                                                                    std::chrono::system_clock::now().time_since_epoch())
                                                                    .count(); }

Result<std::unique_ptr<Relay>> Relay::open(RelayOptions opt) {
  auto impl = std::make_unique<Impl>();
  impl->opt = std::move(opt);
  Impl& r = *impl;
  RAND_bytes(r.nonce_key.data(), int(r.nonce_key.size()));
  r.budget = DescriptorBudgetFor(r.opt.descriptor_limit ? r.opt.descriptor_limit : process_descriptor_limit());
  r.max_tcp = std::min(r.opt.limits.max_tcp_connections, r.budget.max_tcp_connections);
  r.max_allocs = std::min(r.opt.limits.max_allocations, r.budget.max_allocations);
  auto udp4 = open_udp_listener(false, r.opt.port);
  if (!udp4) return fail("failed to listen on UDP port " + std::to_string(r.opt.port) + ": " + udp4.error().message);
  // When port 0 was asked for, this is the port the OS picked; the other listeners below use the
  // same number, so one port serves clients on every transport.
  r.port = bound_port(*udp4);
  r.listeners.push_back(std::make_unique<Endpoint>(Endpoint::kUdpListener, *udp4));
  auto warn = [&](const char* msg, const Error& e) {
    log::warn(msg, {{"port", int64_t(r.port)}, {"error", boost::json::string(e.message)}});
  };
  if (auto t = open_socket(false, true, r.port)) {
    r.listeners.push_back(std::make_unique<Endpoint>(Endpoint::kTcpListener, *t));
    r.tcp_v4 = true;
  } else {
    warn("[turn] TCP IPv4 listener unavailable \u2014 UDP-only", t.error());
  }
  if (auto u = open_udp_listener(true, r.port))
    r.listeners.push_back(std::make_unique<Endpoint>(Endpoint::kUdpListener, *u));
  else
    warn("[turn] IPv6 UDP listener unavailable \u2014 IPv4 path unaffected", u.error());
  if (auto t = open_socket(true, true, r.port))
    r.listeners.push_back(std::make_unique<Endpoint>(Endpoint::kTcpListener, *t));
  else
    warn("[turn] IPv6 TCP listener unavailable \u2014 IPv4 path unaffected", t.error());

  r.epfd = epoll_create1(EPOLL_CLOEXEC);
  int wfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  bool ok = r.epfd >= 0 && wfd >= 0;
  if (wfd >= 0) {
    // From here the control owns wfd and closes it in its destructor; the wake endpoint only
    // borrows the number.
    r.control = std::make_shared<RelayControl>(wfd);
    r.wake = std::make_unique<Endpoint>(Endpoint::kWake, wfd);
  }
  if (ok) ok = add_to_epoll(r.epfd, r.wake.get(), EPOLLIN);
  for (auto& l : r.listeners)
    if (ok) ok = add_to_epoll(r.epfd, l.get(), EPOLLIN);
  if (!ok) {
    // Read before close_all, whose own system calls could replace errno.
    std::string e = err_text();
    r.close_all();
    return fail("failed to create TURN server: " + e);
  }
  r.last_sweep = r.now();
  log::info("[turn] descriptor budget", {{"descriptor_limit", int64_t(r.budget.limit)},
                                         {"reserved", int64_t(r.budget.reserve)},
                                         {"max_tcp_connections", int64_t(r.max_tcp)},
                                         {"max_allocations", int64_t(r.max_allocs)}});
  // Started last, when the listeners, epoll set and budget are complete, since the loop uses them
  // without a lock. The reference stays valid when impl is moved below, because the Impl itself
  // stays where it is on the heap.
  r.thread = std::jthread([&r](std::stop_token st) {
    pthread_setname_np(pthread_self(), "turn-relay");
    r.run(st);
  });
  return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Relay::~Relay() { close(); }

Status Relay::close() {
  // After the first close the thread is joined and no longer joinable, so a second call, such as
  // the destructor's, returns here.
  if (!impl_ || !impl_->thread.joinable()) return {};
  impl_->thread.request_stop();
  // The loop may be asleep in epoll_wait without a timeout and would not see the stop request by
  // itself.
  if (impl_->control) impl_->control->wake();
  impl_->thread.join();
  // Only after the join: the maps have no lock and belong to the relay's thread while it runs.
  impl_->close_all();
  return {};
}

bool Relay::tcp_enabled() const { return impl_->tcp_v4; }
uint16_t Relay::port() const { return impl_->port; }
const RelayCounters& Relay::counters() const { return impl_->counters; }
size_t Relay::max_tcp_connections() const { return impl_->max_tcp; }
size_t Relay::max_allocations() const { return impl_->max_allocs; }
std::shared_ptr<RelayControl> Relay::control() const { return impl_->control; }

// Runs either before the thread was started, when open fails, or after it was joined. It therefore
// closes descriptors directly, without the graveyard that protects a running batch of events.
void Relay::Impl::close_all() {
  for (auto& [_, a] : allocs) ::close(a->fd);
  allocs.clear();
  users.clear();
  counters.allocations = 0;
  for (auto& [_, c] : conns) ::close(c->fd);
  conns.clear();
  counters.tcp_connections = 0;
  for (auto& l : listeners) ::close(l->fd);
  listeners.clear();
  // The eventfd stays open while anyone holds the control: its number is never reused
  // under a late request.
  if (control) control->close();
  wake.reset();
  if (epfd >= 0) ::close(epfd);
  epfd = -1;
}

// Nothing that fails under one event ends the loop: the failure is logged (summarised) and
// only the connection or allocation it concerned is closed.
void Relay::Impl::run(std::stop_token st) {
  epoll_event evs[64];
  while (!st.stop_requested()) {
    // The sweep has work only while something can expire or a listener waits to be resumed;
    // otherwise the thread sleeps until a datagram, a connection or a request of another thread.
    bool sweep_due = !allocs.empty() || !conns.empty() ||
                     std::any_of(listeners.begin(), listeners.end(), [](const auto& l) { return l->paused; });
    // With sweep work due the wait ends after at most 250 ms, so a change of the second is noticed
    // soon even without traffic; -1 waits with no limit.
    int n = epoll_wait(epfd, evs, 64, sweep_due ? 250 : -1);
    for (int i = 0; i < n && !st.stop_requested(); ++i) {
      auto* ep = static_cast<Endpoint*>(evs[i].data.ptr);
      // An earlier event of this batch may have closed this endpoint. The pointer can still be
      // read because dropped connections stay in the graveyard until the batch is done.
      if (ep->dead) continue;
      try {
        on_event(*ep, evs[i].events);
      } catch (const std::exception& e) {
        on_failure(ep, e.what());
      } catch (...) {
        on_failure(ep, "unknown exception");
      }
    }
    try {
      take_requests();
      // The clock counts whole seconds, so this sweeps at most once per second however many events
      // arrive. Testing for a difference rather than an increase keeps sweeps going when the clock
      // is set back.
      if (now() != last_sweep) sweep();
    } catch (const std::exception& e) {
      on_failure(nullptr, e.what());
    } catch (...) {
      on_failure(nullptr, "unknown exception");
    }
    // No event of the batch can refer to the dropped endpoints any more, so they may be freed now.
    graveyard.clear();
  }
}

void Relay::Impl::on_event(Endpoint& ep, uint32_t events) {
  switch (ep.kind) {
    case Endpoint::kUdpListener: on_udp_listener(ep); break;
    case Endpoint::kTcpListener: on_tcp_listener(ep); break;
    case Endpoint::kRelaySocket: on_relay_socket(static_cast<Allocation&>(ep)); break;
    case Endpoint::kWake: {
      // Reading sets the counter back to zero; otherwise the eventfd would stay readable and the
      // loop would spin. The requests themselves are taken in run(), after the batch.
      uint64_t v;
      (void)!::read(ep.fd, &v, sizeof v);
      break;
    }
    case Endpoint::kTcpConn: {
      auto& c = static_cast<TcpConn&>(ep);
      // Waiting output goes first, as the read below may close the connection.
      if (events & EPOLLOUT) on_tcp_writable(c);
      // A connection may be gone after the write; look it up again.
      if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !c.dead) on_tcp_readable(c);
      break;
    }
  }
}

// Logs at most once per second and counts the rest. If 500 failures fall in one second, the first
// is logged as 1, and the next failure in a later second is logged as 500: the 499 held back and
// itself.
void Relay::Impl::on_failure(Endpoint* ep, const char* what) {
  ++failures_unlogged;
  int64_t t = now();
  if (t != last_failure_log) {
    last_failure_log = t;
    log::error("[turn] relay event failed; closing what it concerned",
               {{"error", boost::json::string(what)}, {"failures", int64_t(failures_unlogged)}});
    failures_unlogged = 0;
  }
  if (!ep || ep->dead) return;
  try {
    // Listeners and the wake endpoint are left open on purpose of the loop: without them the relay
    // could not go on serving others.
    if (ep->kind == Endpoint::kTcpConn) drop_conn(static_cast<TcpConn&>(*ep));
    else if (ep->kind == Endpoint::kRelaySocket) free_allocation(static_cast<Allocation&>(*ep), "failed");
  } catch (...) {
    // Nothing more can be done for it; the loop goes on.
  }
}

// Sets up every header anew, because the kernel overwrites the address and control lengths on each
// call. The payload starts kHead bytes into its slot, which leaves room for a header in front.
// Errors count as no datagrams, which ends the caller's loop.
int RecvSlots::receive(int fd, bool destinations) {
  for (size_t i = 0; i < kCount; ++i) {
    Slot& s = slots[i];
    s.iov = {s.data + kHead, kMax};
    msghdr& h = msgs[i].msg_hdr;
    h = {};
    h.msg_name = &s.from;
    h.msg_namelen = sizeof s.from;
    h.msg_iov = &s.iov;
    h.msg_iovlen = 1;
    if (destinations) {
      h.msg_control = s.ctrl.bytes;
      h.msg_controllen = sizeof s.ctrl.bytes;
    }
  }
  int n = ::recvmmsg(fd, msgs.data(), unsigned(kCount), MSG_DONTWAIT, nullptr);
  return n < 0 ? 0 : n;
}

void Relay::Impl::on_udp_listener(Endpoint& ep) {
  // The bound on rounds keeps a busy listener from starving the other sockets. What is left unread
  // makes epoll report the listener again.
  for (int round = 0; round < 16; ++round) {
    int n = rx.receive(ep.fd, true);
    for (int i = 0; i < n; ++i) {
      const msghdr& h = rx.msgs[size_t(i)].msg_hdr;
      on_client_message(Via{&ep, from_sockaddr(rx.slots[size_t(i)].from), rtc::destination_of(h, port)}, rx.data(i));
    }
    // A batch that is not full means the socket was drained, which saves one more system call.
    if (n < int(RecvSlots::kCount)) return;
  }
}

void Relay::Impl::on_tcp_listener(Endpoint& ep) {
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    int fd = ::accept4(ep.fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (accept_error_is_per_connection(errno)) continue;
      return pause_listener(ep, errno);  // out of descriptors or memory
    }
    // Over the cap the connection is accepted and closed at once; left in the backlog it would
    // keep the listener readable and the loop busy.
    if (conns.size() >= max_tcp) {
      ::close(fd);
      counters.dropped.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<TcpConn>(fd, from_sockaddr(ss), now());
    if (!add_to_epoll(epfd, c.get(), EPOLLIN)) {
      ::close(fd);
      continue;
    }
    // Keyed by descriptor, which is how drop_conn finds the entry again.
    conns.emplace(fd, std::move(c));
    counters.tcp_connections.store(conns.size(), std::memory_order_relaxed);
  }
}

// A listener that stays readable while nothing can be accepted would spin the loop: it is
// taken off epoll until the next sweep, and the waiting connections stay in the backlog.
void Relay::Impl::pause_listener(Endpoint& l, int err) {
  if (!watch(epfd, &l, 0)) return;
  l.paused = true;
  ++accept_pauses;
  int64_t t = now();
  // One warning in ten seconds at most; the pauses between two warnings are summed in the next.
  if (t - last_accept_warn >= 10) {
    last_accept_warn = t;
    log::warn("[turn] cannot accept TCP connections; pausing the listener for a second",
              {{"error", boost::json::string(std::strerror(err))},
               {"pauses", int64_t(accept_pauses)},
               {"tcp_connections", int64_t(conns.size())},
               {"allocations", int64_t(allocs.size())}});
    accept_pauses = 0;
  }
}

// A listener whose change fails stays marked as paused, so the next sweep tries it again.
void Relay::Impl::resume_listeners() {
  for (auto& l : listeners)
    if (l->paused && watch(epfd, l.get(), EPOLLIN)) l->paused = false;
}

// Rebuilds messages from the byte stream: bytes are added to c.in, complete frames are handled in
// order, and an unfinished one waits for the next read.
void Relay::Impl::on_tcp_readable(TcpConn& c) {
  uint8_t tmp[16384];
  for (int round = 0; round < 16; ++round) {
    ssize_t n = ::read(c.fd, tmp, sizeof tmp);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return drop_conn(c);
    if (n < 0) return;
    c.in.insert(c.in.end(), tmp, tmp + n);
    size_t off = 0;
    while (true) {
      auto len = next_frame_length(rtc::Bytes(c.in).subspan(off));
      if (!len) return drop_conn(c);  // not TURN
      // Zero means the frame is not complete yet.
      if (*len == 0) break;
      // The message is copied out: handling it may write to (and even drop) this connection.
      std::memcpy(buf, c.in.data() + off, *len);
      off += *len;
      on_client_message(Via{&c, c.peer, {}}, rtc::MutBytes(buf, *len));
      if (c.dead) return;
    }
    // Removed once per read rather than per frame. With 100 bytes held and one complete frame of
    // 60, the last 40 move to the front.
    c.in.erase(c.in.begin(), c.in.begin() + ptrdiff_t(off));
    // Complete frames are gone by now, so this bounds the unfinished rest alone.
    if (c.in.size() > kTcpInMax) return drop_conn(c);
  }
}

void Relay::Impl::on_tcp_writable(TcpConn& c) {
  while (!c.out.empty()) {
    ssize_t n = ::write(c.fd, c.out.data(), c.out.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      return drop_conn(c);
    }
    c.out.erase(c.out.begin(), c.out.begin() + n);
  }
  // Interest in writing ends once the queue is empty: a socket with room is always writable, and
  // epoll would report it without pause.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &c;
  epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
  c.want_write = false;
}

// Writes directly while nothing is queued and queues what the socket did not take. Once bytes are
// waiting, new data must join the queue, or it would overtake them and break the order of the
// stream.
void Relay::Impl::tcp_write(TcpConn& c, rtc::Bytes data) {
  if (c.out.empty()) {
    ssize_t n = ::write(c.fd, data.data(), data.size());
    if (n == ssize_t(data.size())) return;
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;  // the read side notices the broken connection
      n = 0;
    }
    data = data.subspan(size_t(n));
  }
  // A client that reads too slowly loses new messages instead of growing the queue past 1 MiB; its
  // connection stays open.
  if (c.out.size() + data.size() > kTcpOutMax) {
    counters.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  c.out.insert(c.out.end(), data.begin(), data.end());
  if (!c.want_write) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.ptr = &c;
    epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
    c.want_write = true;
  }
}

void Relay::Impl::send_to_client(const Via& via, rtc::Bytes data) {
  if (via.ep->kind == Endpoint::kTcpConn) {
    auto& c = static_cast<TcpConn&>(*via.ep);
    // ChannelData over TCP is padded to a multiple of 4 bytes.
    static const uint8_t pad[3] = {};
    tcp_write(c, data);
    // The top two bits 01 mark ChannelData, the one kind that may need padding. A message of 9
    // bytes gets 3 more, making 12; over UDP the datagram's own length is enough.
    if (data.size() % 4 && (data[0] >> 6) == 1) tcp_write(c, rtc::Bytes(pad, 4 - data.size() % 4));
    return;
  }
  sockaddr_storage ss;
  rtc::PktinfoBuf ctrl;
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  msghdr m{};
  m.msg_name = &ss;
  m.msg_namelen = to_sockaddr(via.client, ss);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  // A listener is of one family (IPv6 ones are IPv6-only), and so is the address it received on.
  if (size_t c = rtc::source_control(via.local, via.local.v6, ctrl)) {
    m.msg_control = ctrl.bytes;
    m.msg_controllen = c;
  }
  ::sendmsg(via.ep->fd, &m, 0);
}

// Callers hold references to c and go on to test c.dead, so the object is moved to the graveyard
// instead of being freed here. The dead mark also makes a second call harmless.
void Relay::Impl::drop_conn(TcpConn& c) {
  if (c.dead) return;
  // Done first, while the client's connection is still open and listed in conns.
  if (c.alloc) free_allocation(*c.alloc, "connection closed");
  int fd = c.fd;
  c.dead = true;
  epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  auto it = conns.find(fd);
  graveyard.push_back(std::move(it->second));
  conns.erase(it);
  counters.tcp_connections.store(conns.size(), std::memory_order_relaxed);
}

// Carries datagrams from peers to the client that owns the allocation, as ChannelData if a channel
// is bound to the peer, else as a Data indication.
void Relay::Impl::on_relay_socket(Allocation& a) {
  for (int round = 0; round < 16; ++round) {
    int got = rx.receive(a.fd, false);
    for (int i = 0; i < got; ++i) {
      rtc::Address peer = from_sockaddr(rx.slots[size_t(i)].from);
      rtc::MutBytes d = rx.data(i);
      const size_t n = d.size();
      // charge comes last because it spends the user's tokens: a datagram refused by address costs
      // nothing.
      if (!peer_allowed(peer) || !permitted(a, peer) || !charge(*a.user, n)) {
        counters.dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const Channel* ch = nullptr;
      for (const auto& c : a.channels)
        if (c.peer == peer) ch = &c;
      counters.to_clients.fetch_add(1, std::memory_order_relaxed);
      if (ch && n <= 0xFFFF) {
        // The slot has room in front for the header.
        uint8_t* head = d.data() - kChannelHeader;
        put_channel_header(head, ch->number, uint16_t(n));
        send_to_client(a.via, rtc::Bytes(head, n + kChannelHeader));
        continue;
      }
      rtc::stun::Builder b(indication, msg_type(kData, kIndication), rtc::stun::random_txid());
      b.xor_address(rtc::stun::kXorPeerAddress, peer);
      b.attr(rtc::stun::kData, rtc::Bytes(d.data(), n));
      if (size_t m = b.finish()) send_to_client(a.via, rtc::Bytes(indication, m));
    }
    if (got < int(RecvSlots::kCount)) return;
  }
}

void Relay::Impl::sweep() {
  int64_t t = now();
  last_sweep = t;
  // Collected first and ended after the walk, so that allocs is not changed while it is being
  // iterated.
  std::vector<Allocation*> expired;
  for (auto& [_, a] : allocs) {
    if (a->expires <= t) {
      expired.push_back(a.get());
      continue;
    }
    // permitted() and the channel lookup do not compare times, so an entry counts until a sweep
    // removes it here.
    std::erase_if(a->permissions, [t](const Permission& p) { return p.expires <= t; });
    std::erase_if(a->channels, [t](const Channel& c) { return c.expires <= t; });
  }
  for (auto* a : expired) free_allocation(*a, "expired");
  // A TCP connection that has not allocated in time is closed: idle ones would otherwise
  // hold descriptors that HTTP and the gateway need.
  std::vector<TcpConn*> idle;
  // With the default of 5 seconds, a connection opened at second 100 is closed by the sweep at
  // 105. The list is needed because drop_conn erases from conns.
  for (auto& [_, c] : conns)
    if (!c->alloc && t - c->opened >= opt.limits.tcp_allocate_within.count()) idle.push_back(c.get());
  for (auto* c : idle) drop_conn(*c);
  resume_listeners();
}

// The way from client to peer, with the same three checks in the same order as on_relay_socket and
// the same token account, so both directions share one rate.
void Relay::Impl::relay_to_peer(Allocation& a, const rtc::Address& peer, rtc::Bytes data) {
  if (!peer_allowed(peer) || !permitted(a, peer) || !charge(*a.user, data.size())) {
    counters.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(peer, ss);
  if (::sendto(a.fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) >= 0)
    counters.to_peers.fetch_add(1, std::memory_order_relaxed);
}

// Ignores the port, unlike peer_allowed, which needs the exact address and port before any data
// passes.
bool Relay::Impl::peer_ip_allowed(const rtc::Address& ip) const {
  if (ip.v6) return false;
  for (const auto& p : opt.allowed_peers)
    if (!p.v6 && std::memcmp(p.ip.data(), ip.ip.data(), 4) == 0) return true;
  return false;
}

bool Relay::Impl::peer_allowed(const rtc::Address& peer) const {
  for (const auto& p : opt.allowed_peers)
    if (p == peer) return true;
  return false;
}

// Permissions hold for an IP with all its ports, so the port is not compared. Four bytes suffice
// because callers have already matched the peer against allowed_peers.
bool Relay::Impl::permitted(const Allocation& a, const rtc::Address& peer) const {
  for (const auto& p : a.permissions)
    if (std::memcmp(p.ip.ip.data(), peer.ip.data(), 4) == 0) return true;
  return false;
}

// A token bucket in bytes. The default of 10,000,000 bits per second gives 1,250,000 bytes per
// second and a burst of 312,500; a pause of 10 ms earns 12,500. The steady clock keeps changes of
// the system time, or a clock set in the options, from granting or withholding tokens.
bool Relay::Impl::charge(UserState& u, size_t bytes) {
  const double rate = double(opt.limits.rate_bits_per_second) / 8.0;  // bytes per second
  const double burst = rate / 4;                                       // a quarter second
  int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                  .count();
  u.tokens = std::min(burst, u.tokens + double(t - u.refilled_ns) * rate / 1e9);
  u.refilled_ns = t;
  // A refused datagram takes nothing, and the refill above is kept, so smaller ones may still
  // pass.
  if (u.tokens < double(bytes)) return false;
  u.tokens -= double(bytes);
  return true;
}

// Opens the relayed socket of a new allocation (IPv4, any port).
int open_relayed_socket() {
  // The caller owns the descriptor; -1 stands for failure, and the reason is not passed on.
  auto fd = open_socket(false, false, 0);
  return fd ? *fd : -1;
}

// The socket is bound to every local address, so it can only tell its port; the IP to advertise
// has to come from the options.
rtc::Address relayed_address_of(int fd, const rtc::Address& relay_ip) {
  rtc::Address a = relay_ip;
  a.port = bound_port(fd);
  return a;
}

// The pointer is stored as an Endpoint, which is what run() reads back; on_event casts it to
// Allocation again by its kind.
bool watch_relayed_socket(int epfd, Allocation* a) { return add_to_epoll(epfd, a, EPOLLIN); }

}  // namespace qirova::turn
