#pragma once
// Inner state of the relay, shared by its socket loop (relay.cpp) and its request handling
// (relay_requests.cpp). Everything here is touched by the relay thread only.
#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>

#include "rtc/pktinfo.h"
#include "rtc/stun.h"
#include "turn/relay.h"

namespace qirova::turn {

struct Allocation;

// One epoll registration.
struct Endpoint {
  enum Kind { kUdpListener, kTcpListener, kTcpConn, kRelaySocket, kWake } kind;
  int fd = -1;
  bool dead = false;    // closed; freed after the current batch of events
  bool paused = false;  // a listener out of descriptors: taken off epoll until the next sweep
  explicit Endpoint(Kind k, int f) : kind(k), fd(f) {}
  virtual ~Endpoint() = default;
};

struct TcpConn : Endpoint {
  rtc::Address peer;
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;  // bytes waiting for the socket
  bool want_write = false;
  int64_t opened = 0;
  Allocation* alloc = nullptr;
  TcpConn(int f, const rtc::Address& p, int64_t now) : Endpoint(kTcpConn, f), peer(p), opened(now) {}
};

// Where a client's messages came in: a UDP listener or a TCP connection (by fd), the
// client's address and, over UDP, our address the client wrote to (answers leave from it; a
// client that wrote to an alias or a floating IP of the host drops answers from another). The
// key of its allocation.
struct Via {
  Endpoint* ep = nullptr;
  rtc::Address client;
  rtc::Address local;  // unset over TCP: the connection has its own
  bool operator==(const Via& o) const = default;
};
struct ViaHash {
  size_t operator()(const Via& v) const noexcept {
    return rtc::AddressHash{}(v.client) ^ (rtc::AddressHash{}(v.local) << 1) ^ (reinterpret_cast<uintptr_t>(v.ep) >> 4);
  }
};

struct UserState {
  int allocations = 0;
  double tokens = 0;        // bytes that may still be relayed
  int64_t refilled_ns = 0;  // steady clock
};

struct Permission {
  rtc::Address ip;  // port 0
  int64_t expires = 0;
};
struct Channel {
  uint16_t number = 0;
  rtc::Address peer;
  int64_t expires = 0;
};

struct Allocation : Endpoint {
  Via via;
  std::string username;
  std::string user_part;
  std::array<uint8_t, 16> key{};
  rtc::Address relayed;
  int64_t expires = 0;
  rtc::stun::TxId txid{};
  std::vector<uint8_t> response;  // the success answer, resent for a retransmitted Allocate
  std::vector<Permission> permissions;
  std::vector<Channel> channels;
  UserState* user = nullptr;
  explicit Allocation(int f) : Endpoint(kRelaySocket, f) {}
};

// The outcome of the credential check of one request.
struct Authed {
  std::string username;
  std::string user_part;
  std::array<uint8_t, 16> key{};
};

// Datagrams taken from one UDP socket in one call (recvmmsg): under load one system call serves
// many. Each slot has room in front for a ChannelData header and behind for in-place work; a
// slot's pages are touched only as far as datagrams fill them.
struct RecvSlots {
  static constexpr size_t kCount = 16;
  static constexpr size_t kHead = 64;
  static constexpr size_t kMax = 65536;
  struct Slot {
    alignas(8) uint8_t data[kHead + kMax + 64];
    sockaddr_storage from;
    rtc::PktinfoBuf ctrl;  // the datagram's destination, when asked for
    iovec iov;
  };
  std::unique_ptr<Slot[]> slots{new Slot[kCount]};  // left unset: see above
  std::array<mmsghdr, kCount> msgs{};
  // The datagrams waiting on `fd`, at most kCount (0 when none); with `destinations` each
  // keeps its control data.
  int receive(int fd, bool destinations);
  rtc::MutBytes data(int i) { return rtc::MutBytes(slots[size_t(i)].data + kHead, msgs[size_t(i)].msg_len); }
};

struct Relay::Impl {
  RelayOptions opt;
  RelayCounters counters;
  DescriptorBudget budget;
  size_t max_tcp = 0;     // the limits' caps, lowered to the budget
  size_t max_allocs = 0;
  int epfd = -1;
  std::unique_ptr<Endpoint> wake;  // the control's eventfd (the control owns it)
  std::shared_ptr<RelayControl> control;
  std::vector<std::unique_ptr<Endpoint>> listeners;
  bool tcp_v4 = false;
  uint16_t port = 0;
  std::array<uint8_t, 32> nonce_key{};
  std::jthread thread;
  std::unordered_map<int, std::unique_ptr<TcpConn>> conns;
  std::unordered_map<Via, std::unique_ptr<Allocation>, ViaHash> allocs;
  std::unordered_map<std::string, UserState> users;
  int64_t last_sweep = 0;
  int64_t last_failure_log = 0;   // one summary line per second at most
  uint64_t failures_unlogged = 0;
  int64_t last_accept_warn = 0;
  uint64_t accept_pauses = 0;     // since the last warning
  std::vector<std::unique_ptr<Endpoint>> graveyard;  // freed after each batch of events
  alignas(8) uint8_t buf[65536 + 64];  // a TCP connection's message being handled
  RecvSlots rx;                        // UDP datagrams (listeners and relayed sockets)
  // A Data indication being built for a client (a peer's datagram and its header).
  alignas(8) uint8_t indication[65536 + 128];

  int64_t now() const;
  void run(std::stop_token st);
  void close_all();
  void on_event(Endpoint& ep, uint32_t events);
  void on_failure(Endpoint* ep, const char* what);

  // Sockets.
  void on_udp_listener(Endpoint& ep);
  void on_tcp_listener(Endpoint& ep);
  void on_tcp_readable(TcpConn& c);
  void on_tcp_writable(TcpConn& c);
  void on_relay_socket(Allocation& a);
  void send_to_client(const Via& via, rtc::Bytes data);
  void tcp_write(TcpConn& c, rtc::Bytes data);
  void drop_conn(TcpConn& c);
  void sweep();
  void pause_listener(Endpoint& l, int err);
  void resume_listeners();

  // Requests of other threads (RelayControl).
  void take_requests();
  void end_user(const std::string& user_part);
  void release_relayed(const std::vector<rtc::Address>& sources);
  // Frees the allocation and closes its TCP connection, if it came over one.
  void end_allocation(Allocation& a, const char* why);

  // Requests (relay_requests.cpp).
  void on_client_message(const Via& via, rtc::MutBytes data);
  void on_stun(const Via& via, const rtc::stun::Message& m);
  void on_channel_data(const Via& via, rtc::Bytes data);
  std::optional<Authed> authenticate(const Via& via, const rtc::stun::Message& m);
  void allocate(const Via& via, const rtc::stun::Message& m, const Authed& who);
  void refresh(const Via& via, const rtc::stun::Message& m, const Authed& who);
  void create_permission(Allocation& a, const rtc::stun::Message& m, const Authed& who);
  void channel_bind(Allocation& a, const rtc::stun::Message& m, const Authed& who);
  void send_indication(const Via& via, const rtc::stun::Message& m);
  void binding(const Via& via, const rtc::stun::Message& m);
  void reply_error(const Via& via, const rtc::stun::Message& m, int code, std::string_view reason,
                   bool with_nonce = false);
  void reply_success(const Via& via, const rtc::stun::Message& m, const Authed& who,
                     const std::function<void(rtc::stun::Builder&)>& attrs, std::vector<uint8_t>* keep = nullptr);
  std::string make_nonce();
  bool nonce_fresh(std::string_view nonce);
  void free_allocation(Allocation& a, const char* why);

  // Peers and quotas.
  bool peer_ip_allowed(const rtc::Address& ip) const;
  bool peer_allowed(const rtc::Address& peer) const;
  bool permitted(const Allocation& a, const rtc::Address& peer) const;
  bool charge(UserState& u, size_t bytes);
  void relay_to_peer(Allocation& a, const rtc::Address& peer, rtc::Bytes data);
};

}  // namespace qirova::turn
