/*
 * Runs one peer connection over a shared UDP mux: STUN checks choose the path to send on, a DTLS
 * handshake over it yields the SRTP keys, and media then passes through one SRTP context per
 * direction. mu_ guards the ICE, DTLS and inbound state, out_mu_ the send target and outbound
 * SRTP; where both are held, mu_ is taken first. State changes are gathered in an Events under mu_
 * and reported by fire after its release, so a handler may call back into the transport. Silence
 * and a stalled handshake are noticed in on_tick.
 */
#include "rtc/transport.h"

#include <openssl/rand.h>

#include "rtc/pktinfo.h"
#include "rtc/rtp.h"

namespace rtc {

const char* ice_state_name(IceState s) {
  switch (s) {
    case IceState::New: return "new";
    case IceState::Checking: return "checking";
    case IceState::Connected: return "connected";
    case IceState::Disconnected: return "disconnected";
    case IceState::Failed: return "failed";
    case IceState::Closed: return "closed";
  }
  return "";
}

const char* conn_state_name(ConnState s) {
  switch (s) {
    case ConnState::New: return "new";
    case ConnState::Connecting: return "connecting";
    case ConnState::Connected: return "connected";
    case ConnState::Disconnected: return "disconnected";
    case ConnState::Failed: return "failed";
    case ConnState::Closed: return "closed";
  }
  return "";
}

namespace {

std::string random_chars(size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<uint8_t> raw(n);
  RAND_bytes(raw.data(), int(n));
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = kAlphabet[raw[i] % 62];
  return s;
}

}  // namespace

IceCredentials IceCredentials::random() { return {random_chars(16), random_chars(32)}; }

// State changes collected under the lock and reported after it is released.
struct Transport::Events {
  std::optional<IceState> ice;
  std::optional<DtlsState> dtls;
  // A list, since one call can pass through several states, such as Connecting and then Connected;
  // each is reported in order.
  std::vector<ConnState> conn;
};

std::shared_ptr<Transport> Transport::create(std::shared_ptr<UdpMux> mux, std::shared_ptr<Certificate> cert,
                                             TransportTimings timings) {
  // Registered only once a shared_ptr owns it, because on_stun_request calls shared_from_this.
  auto t = std::shared_ptr<Transport>(new Transport(mux, std::move(cert), timings));
  mux->add_client(t->local_.ufrag, t);
  return t;
}

Transport::Transport(std::shared_ptr<UdpMux> mux, std::shared_ptr<Certificate> cert, TransportTimings t)
    : mux_(std::move(mux)), cert_(std::move(cert)), timings_(t), local_(IceCredentials::random()) {
  // An empty set, so that fire can use handlers() before set_handlers is called.
  handlers_.store(std::make_shared<const TransportHandlers>());
  created_ = last_rx_ = Clock::now();
}

Transport::~Transport() = default;

void Transport::set_handlers(TransportHandlers h) {
  handlers_.store(std::make_shared<const TransportHandlers>(std::move(h)));
}

void Transport::set_conn_locked(ConnState s, Events& ev) {
  if (conn_.load() == s) return;
  conn_.store(s);
  ev.conn.push_back(s);
}

void Transport::set_ice_locked(IceState s, Events& ev) {
  if (ice_.load() == s) return;
  ice_.store(s);
  ev.ice = s;
}

void Transport::fire(Events& ev) {
  // One snapshot serves the whole call, even if set_handlers swaps the set meanwhile. mu_ must not
  // be held here.
  auto h = handlers();
  if (ev.ice && h->on_ice) h->on_ice(*ev.ice);
  if (ev.dtls && h->on_dtls) h->on_dtls(*ev.dtls, profile_.load());
  for (auto s : ev.conn)
    if (h->on_state) h->on_state(s);
}

void Transport::set_remote(const RemoteParams& p) {
  Events ev;
  {
    std::lock_guard lock(mu_);
    if (closed_ || remote_) return;
    remote_ = p;
    bool have_path;
    {
      std::lock_guard olock(out_mu_);
      have_path = target_.has_value();
    }
    // Otherwise the handshake waits for a check, when we are the DTLS client, or for the peer's
    // first DTLS datagram.
    if (have_path || !early_dtls_.empty()) start_dtls_locked(ev);
  }
  fire(ev);
}

void Transport::start_dtls_locked(Events& ev) {
  if (dtls_ || !remote_ || closed_) return;
  // Runs while mu_ is held, so it may take only out_mu_; the target is copied out so that out_mu_
  // is not held across the send. Without a target the datagram is dropped.
  dtls_ = std::make_unique<DtlsSession>(cert_, remote_->our_role, remote_->fingerprint, [this](Bytes d) {
    std::optional<Path> to;
    {
      std::lock_guard lock(out_mu_);
      to = target_;
    }
    if (to) mux_->send(*to, d);
  });
  dtls_started_ = Clock::now();
  dtls_->start();
  if (conn_.load() == ConnState::New) set_conn_locked(ConnState::Connecting, ev);
  // Replay needs a started session and may already change its state, so after_dtls_locked comes
  // last.
  while (!early_dtls_.empty()) {
    dtls_->receive(early_dtls_.front());
    early_dtls_.pop_front();
  }
  after_dtls_locked(ev);
}

void Transport::after_dtls_locked(Events& ev) {
  DtlsState s = dtls_->state();
  if (s == dtls_state_.load()) return;
  dtls_state_.store(s);
  if (s == DtlsState::Connected) {
    const SrtpKeys& k = dtls_->keys();
    auto in = SrtpContext::create(k.profile, k.remote, SrtpContext::Direction::Inbound);
    auto out = SrtpContext::create(k.profile, k.local, SrtpContext::Direction::Outbound);
    if (!in || !out) {
      // Replaces the Connected stored above: media needs both contexts.
      dtls_state_.store(DtlsState::Failed);
      ev.dtls = DtlsState::Failed;
      set_conn_locked(ConnState::Failed, ev);
      return;
    }
    srtp_in_ = std::move(*in);
    {
      // Senders hold only out_mu_, not mu_.
      std::lock_guard lock(out_mu_);
      srtp_out_ = std::move(*out);
    }
    profile_.store(k.profile);
    // The quiet time starts here, so a slow handshake doesn't count against the timeouts in
    // on_tick.
    last_rx_ = Clock::now();
    ev.dtls = s;
    set_conn_locked(ConnState::Connected, ev);
  } else if (s == DtlsState::Failed) {
    ev.dtls = s;
    set_conn_locked(ConnState::Failed, ev);
  } else if (s == DtlsState::Closed) {
    ev.dtls = s;
    closed_ = true;
    set_ice_locked(IceState::Closed, ev);
    set_conn_locked(ConnState::Closed, ev);
  } else {
    ev.dtls = s;
  }
}

void Transport::send_stun_error(const stun::Message& m, const Path& path, int code, const char* reason) {
  // The "Unauthorized" answer takes 48 bytes: 20 of header, 20 for ERROR-CODE and 8 for
  // FINGERPRINT.
  uint8_t out[128];
  if (size_t n = stun::build_error(out, m.txid(), stun::kBindingError, code, reason)) mux_->send(path, Bytes(out, n));
}

void Transport::on_stun_request(const stun::Message& m, const Path& path) {
  const Address& from = path.remote;
  Events ev;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (m.has_fingerprint() && !m.check_fingerprint()) return;  // not a STUN message at all
    if (!m.check_integrity(stun::key_bytes(local_.pwd))) {
      send_stun_error(m, path, 401, "Unauthorized");
      return;
    }
    auto user = *m.text(stun::kUsername);
    // The part after the first colon is the peer's; with no colon, npos + 1 wraps to 0 and the
    // whole name is compared. Until set_remote has run, the password check alone decides.
    auto remote_ufrag = user.substr(user.find(':') + 1);
    if (remote_ && !remote_->ufrag.empty() && remote_ufrag != remote_->ufrag) {
      send_stun_error(m, path, 401, "Unauthorized");
      return;
    }
    // Placed after both tests, since a refused check must not change the binding, the liveness
    // time or the target.
    mux_->bind_address(from, shared_from_this());
    last_rx_ = Clock::now();
    bool nominate = m.has(stun::kUseCandidate);
    {
      std::lock_guard olock(out_mu_);
      // The nominated pair wins; before any nomination the latest valid pair carries traffic.
      if (nominate || !nominated_) target_ = path;
    }
    // Never cleared, so later checks move the target only if they carry USE-CANDIDATE.
    if (nominate) nominated_ = true;
    IceState cur = ice_.load();
    // A check on a nominated connection brings ICE back from Disconnected, but Failed stays.
    if (nominated_ && cur != IceState::Failed) set_ice_locked(IceState::Connected, ev);
    else if (cur == IceState::New) set_ice_locked(IceState::Checking, ev);
    if (conn_.load() == ConnState::New) set_conn_locked(ConnState::Connecting, ev);
    if (conn_.load() == ConnState::Disconnected && dtls_state_.load() == DtlsState::Connected)
      set_conn_locked(ConnState::Connected, ev);
    // Answer after the state is updated, so a peer that saw the answer sees the state too.
    uint8_t out[256];
    stun::Builder b(out, stun::kBindingSuccess, m.txid());
    b.xor_address(stun::kXorMappedAddress, from);
    b.integrity(stun::key_bytes(local_.pwd));
    b.fingerprint();
    if (size_t n = b.finish()) mux_->send(path, Bytes(out, n));
    // As DTLS client we speak first, now that a target exists; as server the start is left to the
    // peer's first datagram or to set_remote.
    if (!dtls_ && remote_ && remote_->our_role == DtlsRole::Client) start_dtls_locked(ev);
  }
  fire(ev);
}

void Transport::on_datagram(MutBytes d, const Address& from) {
  uint8_t b = d[0];
  // First bytes 20 to 63 are DTLS; what is left is taken as RTP or RTCP.
  if (b >= 20 && b <= 63) {
    Events ev;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (!dtls_) {
        if (!remote_) {
          // Up to 8 datagrams are kept until set_remote; later ones are dropped.
          if (early_dtls_.size() < 8) early_dtls_.emplace_back(d.begin(), d.end());
          return;
        }
        // Queued rather than passed on, since start_dtls_locked replays the queue into the new
        // session.
        early_dtls_.emplace_back(d.begin(), d.end());
        start_dtls_locked(ev);
      } else {
        dtls_->receive(d);
        after_dtls_locked(ev);
      }
    }
    fire(ev);
    // A close by the peer sets closed_, and close() would then return early, so the mux entry is
    // removed here.
    if (conn_.load() == ConnState::Closed) mux_->remove_client(local_.ufrag, this);
    return;
  }
  bool rtcp = rtp::is_rtcp(d);
  size_t len = d.size();
  Events ev;
  {
    std::lock_guard lock(mu_);
    if (!srtp_in_ || closed_) return;
    bool ok = rtcp ? srtp_in_->unprotect_rtcp(d.data(), len) : srtp_in_->unprotect_rtp(d.data(), len);
    if (!ok) {
      ++unprotect_failures_;
      return;
    }
    // Only packets that unprotect count as life; a bad one just raises the counter.
    last_rx_ = Clock::now();
    if (conn_.load() == ConnState::Disconnected) {
      set_conn_locked(ConnState::Connected, ev);
      set_ice_locked(IceState::Connected, ev);
    }
  }
  rx_packets_.fetch_add(1, std::memory_order_relaxed);
  rx_bytes_.fetch_add(len, std::memory_order_relaxed);
  // Handlers hear of the recovery before they get the packet that caused it.
  if (!ev.conn.empty()) fire(ev);
  auto h = handlers();
  if (rtcp) {
    if (h->on_rtcp) h->on_rtcp(d.first(len));
  } else if (h->on_rtp) {
    h->on_rtp(d.first(len));
  }
}

void Transport::on_tick(Clock::time_point now) {
  Events ev;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (dtls_ && dtls_->state() == DtlsState::Connecting) {
      dtls_->tick();
      // The state is read again because tick may just have ended the handshake.
      if (now - dtls_started_ > timings_.handshake_limit && dtls_->state() == DtlsState::Connecting) {
        dtls_state_.store(DtlsState::Failed);
        ev.dtls = DtlsState::Failed;
        set_conn_locked(ConnState::Failed, ev);
      } else {
        after_dtls_locked(ev);
      }
    }
    ConnState c = conn_.load();
    auto quiet = now - last_rx_;
    // The longer limit is tested first, so a late tick goes straight to Failed. With the defaults,
    // 6 s of silence gives Disconnected and 31 s gives Failed.
    if ((c == ConnState::Connected || c == ConnState::Disconnected) && quiet > timings_.failed_after) {
      set_ice_locked(IceState::Failed, ev);
      set_conn_locked(ConnState::Failed, ev);
    } else if (c == ConnState::Connected && quiet > timings_.disconnected_after) {
      set_ice_locked(IceState::Disconnected, ev);
      set_conn_locked(ConnState::Disconnected, ev);
    }
  }
  fire(ev);
  if (auto h = handlers(); h->on_tick) h->on_tick(now);
}

bool Transport::send_rtp(uint8_t* buf, size_t len, size_t cap) {
  // Held through protect and send, so packets are handed to the mux in the order they were
  // protected.
  std::lock_guard lock(out_mu_);
  if (!srtp_out_ || !target_) return false;
  if (!srtp_out_->protect_rtp(buf, len, cap)) return false;
  if (!mux_->send(*target_, Bytes(buf, len))) return false;
  tx_packets_.fetch_add(1, std::memory_order_relaxed);
  tx_bytes_.fetch_add(len, std::memory_order_relaxed);
  return true;
}

bool Transport::send_rtcp(uint8_t* buf, size_t len, size_t cap) {
  std::lock_guard lock(out_mu_);
  if (!srtp_out_ || !target_) return false;
  if (!srtp_out_->protect_rtcp(buf, len, cap)) return false;
  // RTCP is left out of the sent counters, while the received ones include it.
  return mux_->send(*target_, Bytes(buf, len));
}

void Transport::close() {
  Events ev;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (dtls_) dtls_->close();
    set_ice_locked(IceState::Closed, ev);
    set_conn_locked(ConnState::Closed, ev);
  }
  // Done before fire, so the mux has been told to drop this transport by the time handlers hear
  // Closed.
  mux_->remove_client(local_.ufrag, this);
  fire(ev);
}

TransportStats Transport::stats() const {
  TransportStats s;
  s.local = mux_->local();
  {
    std::lock_guard lock(out_mu_);
    if (target_) {
      s.selected_remote = target_->remote;
      // When the path has no local address, the mux's own one stands.
      if (is_set(target_->local)) s.local = target_->local;
    }
  }
  {
    // Taken after out_mu_ is released, not inside it, which would reverse the lock order used
    // elsewhere. The figures are thus not from one instant.
    std::lock_guard lock(mu_);
    s.unprotect_failures = unprotect_failures_;
  }
  s.packets_received = rx_packets_.load();
  s.packets_sent = tx_packets_.load();
  s.bytes_received = rx_bytes_.load();
  s.bytes_sent = tx_bytes_.load();
  return s;
}

}  // namespace rtc
