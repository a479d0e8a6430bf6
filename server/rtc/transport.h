#pragma once
// One media connection's transport: an ICE-lite agent (answers checks, never sends them,
// follows the controlling peer's nomination), DTLS-SRTP, and liveness. Datagrams arrive
// on the mux thread; sending is thread-safe.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/dtls.h"
#include "rtc/srtp.h"
#include "rtc/udp_mux.h"

namespace rtc {

enum class IceState { New, Checking, Connected, Disconnected, Failed, Closed };
enum class ConnState { New, Connecting, Connected, Disconnected, Failed, Closed };
const char* ice_state_name(IceState s);
const char* conn_state_name(ConnState s);

struct IceCredentials {
  std::string ufrag;  // 16 characters
  std::string pwd;    // 32 characters
  static IceCredentials random();
};

// The durations of a transport; tests shorten them.
struct TransportTimings {
  std::chrono::milliseconds disconnected_after{5000};
  std::chrono::milliseconds failed_after{30000};
  std::chrono::milliseconds handshake_limit{10000};
};

struct TransportHandlers {
  std::function<void(IceState)> on_ice;
  std::function<void(DtlsState, SrtpProfile)> on_dtls;
  std::function<void(ConnState)> on_state;
  // Decrypted packets; the span may be changed in place and is valid during the call only.
  std::function<void(MutBytes)> on_rtp;
  std::function<void(MutBytes)> on_rtcp;
  // Every tick of the mux (about 20 ms), for the connection's timers.
  std::function<void(Clock::time_point)> on_tick;
};

struct RemoteParams {
  std::string ufrag;
  std::string pwd;
  std::string fingerprint;  // sha-256, "AB:CD:..."
  DtlsRole our_role = DtlsRole::Server;
};

struct TransportStats {
  std::optional<Address> selected_remote;
  Address local;  // our side of the selected pair (the mux's bound address before one)
  uint64_t packets_received = 0;
  uint64_t packets_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t unprotect_failures = 0;
};

class Transport : public MuxClient, public std::enable_shared_from_this<Transport> {
 public:
  static std::shared_ptr<Transport> create(std::shared_ptr<UdpMux> mux, std::shared_ptr<Certificate> cert,
                                           TransportTimings timings = {});
  ~Transport() override;

  const IceCredentials& local_ice() const { return local_; }
  const std::string& local_fingerprint() const { return cert_->fingerprint(); }
  // Once, from the remote description. DTLS datagrams that came earlier are replayed then.
  void set_remote(const RemoteParams& p);
  // Atomic replacement; a callback already running may still finish.
  void set_handlers(TransportHandlers h);

  // Protect in place and send to the selected pair. `cap` is the buffer size (len + kSrtpTrailer).
  bool send_rtp(uint8_t* buf, size_t len, size_t cap);
  bool send_rtcp(uint8_t* buf, size_t len, size_t cap);
  void close();

  ConnState state() const { return conn_.load(); }
  IceState ice_state() const { return ice_.load(); }
  DtlsState dtls_state() const { return dtls_state_.load(); }
  SrtpProfile srtp_profile() const { return profile_.load(); }
  TransportStats stats() const;

  // MuxClient
  void on_stun_request(const stun::Message& m, const Path& path) override;
  void on_datagram(MutBytes data, const Address& from) override;
  void on_tick(Clock::time_point now) override;

 private:
  Transport(std::shared_ptr<UdpMux> mux, std::shared_ptr<Certificate> cert, TransportTimings t);
  struct Events;
  void start_dtls_locked(Events& ev);
  void after_dtls_locked(Events& ev);
  void set_conn_locked(ConnState s, Events& ev);
  void set_ice_locked(IceState s, Events& ev);
  void fire(Events& ev);
  void send_stun_error(const stun::Message& m, const Path& path, int code, const char* reason);
  std::shared_ptr<const TransportHandlers> handlers() const { return handlers_.load(); }

  std::shared_ptr<UdpMux> mux_;
  std::shared_ptr<Certificate> cert_;
  TransportTimings timings_;
  IceCredentials local_;
  std::atomic<std::shared_ptr<const TransportHandlers>> handlers_;

  mutable std::mutex mu_;  // ICE, DTLS and inbound SRTP
  std::optional<RemoteParams> remote_;
  std::unique_ptr<DtlsSession> dtls_;
  std::unique_ptr<SrtpContext> srtp_in_;
  std::deque<std::vector<uint8_t>> early_dtls_;
  Clock::time_point created_;
  Clock::time_point last_rx_;
  Clock::time_point dtls_started_;
  bool closed_ = false;
  bool nominated_ = false;
  uint64_t unprotect_failures_ = 0;

  mutable std::mutex out_mu_;  // outbound SRTP and the send target
  std::unique_ptr<SrtpContext> srtp_out_;
  std::optional<Path> target_;  // the selected pair: the peer and our address it checked

  std::atomic<ConnState> conn_{ConnState::New};
  std::atomic<IceState> ice_{IceState::New};
  std::atomic<DtlsState> dtls_state_{DtlsState::New};
  std::atomic<SrtpProfile> profile_{SrtpProfile::None};
  std::atomic<uint64_t> rx_packets_{0}, tx_packets_{0}, rx_bytes_{0}, tx_bytes_{0};
};

}  // namespace rtc
