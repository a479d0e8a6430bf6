#pragma once
// One UDP socket shared by every media connection, read on its own thread. Datagrams are
// sorted by their first byte (RFC 7983): STUN is routed by the local ufrag in USERNAME,
// DTLS and RTP/RTCP by source address, and a source address counts only after it passed an
// authenticated check. Anything else is dropped without further parsing.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "common/threads.h"
#include "rtc/address.h"
#include "rtc/bytes.h"
#include "rtc/stun.h"

namespace rtc {

class SendBatch;
using qirova::Result;
using qirova::fail;

using Clock = std::chrono::steady_clock;

// Both ends of a datagram as this host saw them: the peer's address and our own address it
// was sent to. An answer leaves from `local`, so a peer that wrote to an extra address of the
// host (an alias, a floating IP) hears back from that address. An unset `local` (port 0)
// lets the kernel pick.
struct Path {
  Address remote;
  Address local;
  bool operator==(const Path&) const = default;
};

// What the mux hands datagrams to (a media transport).
class MuxClient {
 public:
  virtual ~MuxClient() = default;
  // A Binding request whose USERNAME names this client's ufrag (integrity not yet checked).
  virtual void on_stun_request(const stun::Message& m, const Path& path) = 0;
  // Any other STUN message from an address bound to this client.
  virtual void on_stun_other(const stun::Message& m, const Address& from) {}
  // DTLS or RTP/RTCP from an address bound to this client; `data` may be changed in place.
  virtual void on_datagram(MutBytes data, const Address& from) = 0;
  // Timers: called on the mux thread about every 20 ms.
  virtual void on_tick(Clock::time_point now) = 0;
};

struct MuxCounters {
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> stun_rejected{0};
};

class UdpMux : public std::enable_shared_from_this<UdpMux> {
 public:
  // Binds `ip` ("0.0.0.0", "127.0.0.1", "::") on `port` (0: the OS picks) and starts the thread.
  static Result<std::shared_ptr<UdpMux>> open(const std::string& ip, uint16_t port);
  ~UdpMux();

  uint16_t port() const { return port_; }
  const Address& local() const { return local_; }
  void stop();

  // Thread-safe; a failed send (full buffer, unreachable) is dropped like a lost packet.
  // To `path.remote` from `path.local`; the Address form lets the kernel pick the source.
  bool send(const Path& path, Bytes data);
  bool send(const Address& to, Bytes data) { return send(Path{to, {}}, data); }

  void add_client(const std::string& ufrag, std::shared_ptr<MuxClient> c);
  // Removes the ufrag and every address bound to the client.
  void remove_client(const std::string& ufrag, MuxClient* c);
  // Routes non-STUN datagrams from `from` to the client (after an authenticated check).
  void bind_address(const Address& from, std::shared_ptr<MuxClient> c);

  // Datagrams no connection claims (STUN other than a Binding request from an address no
  // connection owns, TURN ChannelData, anything from an unknown address) are offered here
  // before they are dropped: the seam a relay sharing this port plugs into. The handler
  // answers whether it took the datagram; it runs on the mux thread and must not block.
  using UnclaimedHandler = std::function<bool(MutBytes data, const Address& from)>;
  void set_unclaimed_handler(UnclaimedHandler h);

  // When a client is removed (its connection ended), the source addresses that were bound to
  // it are handed here, after the removal, on the removing thread: the seam through which a
  // relay learns that the allocations behind them carry nothing any more. Must not block.
  using ReleasedHandler = std::function<void(std::vector<Address> sources)>;
  void set_released_handler(ReleasedHandler h);

  const MuxCounters& counters() const { return counters_; }

 private:
  UdpMux() = default;
  void run(std::stop_token st);
  // With no connection nothing needs a tick: sleeps until a datagram, a new client or a stop.
  void sleep_while_idle(std::stop_token& st);
  void wake();
  void handle(MutBytes d, const Path& path);
  void handle_stun(MutBytes d, const Path& path);
  void reject(const stun::Message& m, const Path& path, int code, const char* reason);
  void tick(Clock::time_point now);
  bool offer_unclaimed(MutBytes d, const Address& from);

  int fd_ = -1;
  int wake_fd_ = -1;  // eventfd: a client was added or a stop was asked
  uint16_t port_ = 0;
  bool sock_v6_ = false;
  Address local_;
  std::unique_ptr<SendBatch> batch_;  // sends made on the mux thread
  std::atomic<std::thread::id> thread_id_{};
  std::stop_source stop_;
  std::thread thread_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<MuxClient>> by_ufrag_;
  std::unordered_map<Address, std::shared_ptr<MuxClient>, AddressHash> by_addr_;
  std::atomic<size_t> clients_{0};  // by_ufrag_'s size, read without the lock
  MuxCounters counters_;
  std::atomic<std::shared_ptr<const UnclaimedHandler>> unclaimed_;
  std::atomic<std::shared_ptr<const ReleasedHandler>> released_;
  std::vector<std::shared_ptr<MuxClient>> tick_list_;  // mux thread only
};

}  // namespace rtc
