// The relay's requests: the credential check, Allocate, Refresh, CreatePermission,
// ChannelBind, Send and ChannelData, and plain Binding requests.
#include <openssl/crypto.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/log.h"
#include "turn/credentials.h"
#include "turn/relay_impl.h"
#include "turn/wire.h"

namespace qirova::turn {

// Messages from clients enter at on_client_message, which splits ChannelData from STUN; on_stun
// answers Binding at once and lets the other requests through only after authenticate has returned
// the user and key. The handlers then work on the allocation found in allocs under the message's
// Via, and data bound for a peer leaves through relay_to_peer. The users map holds the count and
// byte budget shared by a user's allocations, so its entries must come and go with them. Removal
// runs through free_allocation, whether a client releases its allocation or take_requests brings
// in another thread's wish to end it.
int open_relayed_socket();
rtc::Address relayed_address_of(int fd, const rtc::Address& relay_ip);
bool watch_relayed_socket(int epfd, Allocation* a);

namespace stun = rtc::stun;

namespace {

// This host's IPv4 interface addresses (port 0), loopback included.
std::vector<rtc::Address> local_ipv4_addresses() {
  std::vector<rtc::Address> out;
  ifaddrs* list = nullptr;
  // A failed lookup gives an empty list, so release_relayed then matches no source and ends
  // nothing.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null ifa_addr.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    rtc::Address a;
    std::memcpy(a.ip.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

// False makes on_stun answer 420. EVEN-PORT and RESERVATION-TOKEN count as known so that allocate
// can refuse them with its own code, 508.
bool known_attribute(uint16_t t) {
  switch (t) {
    case stun::kUsername: case stun::kMessageIntegrity: case stun::kErrorCode: case stun::kLifetime:
    case stun::kXorPeerAddress: case stun::kData: case stun::kRealm: case stun::kNonce:
    case stun::kRequestedTransport: case stun::kXorMappedAddress: case kChannelNumber:
    case kRequestedAddressFamily: case kEvenPort: case kDontFragment: case kReservationToken:
      return true;
    default:
      return t >= 0x8000;  // comprehension-optional
  }
}

// One XOR-PEER-ADDRESS value (a request may carry several; the codec's lookup finds the first).
std::optional<rtc::Address> decode_xor(rtc::Bytes v, const stun::TxId& txid) {
  if (v.size() < 4) return std::nullopt;
  rtc::Address a;
  // The port is masked with the top half of the magic cookie, 0x2112: port 5000 (0x1388) travels
  // as 0x329a.
  a.port = uint16_t(rtc::load16(v.data() + 2) ^ (stun::kMagicCookie >> 16));
  uint8_t mask[16];
  rtc::store32(mask, stun::kMagicCookie);
  std::memcpy(mask + 4, txid.data(), 12);
  // The mask is the cookie followed by the transaction id. An IPv4 address uses only its first
  // four bytes, an IPv6 address all sixteen. The length must fit the family exactly: 8 bytes for
  // IPv4, 20 for IPv6.
  size_t n = v[1] == 0x01 ? 4 : v[1] == 0x02 ? 16 : 0;
  if (n == 0 || v.size() != 4 + n) return std::nullopt;
  a.v6 = n == 16;
  for (size_t i = 0; i < n; ++i) a.ip[i] = uint8_t(v[4 + i] ^ mask[i]);
  return a;
}

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

}  // namespace

// The nonce is the current time in hex, a dash and the first 12 bytes of an HMAC over that time,
// so nonce_fresh can check it without a table of issued nonces. A time of 1700000000 gives
// "6553f100-" and 24 hex digits.
std::string Relay::Impl::make_nonce() {
  char stamp[17];
  auto t = uint64_t(now());
  // A 64-bit value has at most 16 hex digits, so the conversion always fits.
  auto r = std::to_chars(stamp, stamp + 16, t, 16);
  std::string s(stamp, r.ptr);
  unsigned char mac[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), nonce_key.data(), int(nonce_key.size()), reinterpret_cast<const uint8_t*>(s.data()), s.size(),
       mac, &n);
  return s + "-" + hex(mac, 12);
}

// Recomputes the HMAC over the time text exactly as received and compares it in constant time. The
// format must stay in step with make_nonce.
bool Relay::Impl::nonce_fresh(std::string_view nonce) {
  size_t dash = nonce.find('-');
  if (dash == std::string_view::npos || dash > 16) return false;
  uint64_t t = 0;
  auto r = std::from_chars(nonce.data(), nonce.data() + dash, t, 16);
  // The whole text before the dash must be a number; an empty one fails here as well.
  if (r.ec != std::errc() || r.ptr != nonce.data() + dash) return false;
  unsigned char mac[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), nonce_key.data(), int(nonce_key.size()), reinterpret_cast<const uint8_t*>(nonce.data()), dash,
       mac, &n);
  std::string want = hex(mac, 12);
  if (nonce.size() - dash - 1 != want.size() || CRYPTO_memcmp(want.data(), nonce.data() + dash + 1, want.size()) != 0)
    return false;
  // With a lifetime of 600, a nonce made at 1000 is fresh up to 1599 and stale from 1600.
  return int64_t(t) + opt.limits.nonce_lifetime.count() > now();
}

void Relay::Impl::on_client_message(const Via& via, rtc::MutBytes data) {
  if (data.empty()) return;
  // The top two bits tell the formats apart: STUN starts with 00, ChannelData with 01, since
  // channel number 0x4000 has 0x40 as its first byte.
  if ((data[0] >> 6) == 1) return on_channel_data(via, data);
  auto m = stun::Message::parse(data);
  if (!m) {
    counters.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  on_stun(via, *m);
}

// Indications never get an answer, and a message that is neither an indication nor a request is
// ignored. The attribute check comes before the credential check, so an unknown required attribute
// gives 420 even without credentials.
void Relay::Impl::on_stun(const Via& via, const stun::Message& m) {
  const uint16_t cls = class_of(m.type());
  const uint16_t method = m.method();
  if (cls == kIndication) {
    if (method == kSend) send_indication(via, m);
    return;
  }
  if (cls != kRequest) return;
  if (method == kBinding) return binding(via, m);
  if (method != kAllocate && method != kRefresh && method != kCreatePermission && method != kChannelBind)
    return reply_error(via, m, 400, "Bad Request");
  for (size_t i = 0; i < m.attr_count(); ++i)
    if (!known_attribute(m.attr(i).type)) return reply_error(via, m, 420, "Unknown Attribute");
  auto who = authenticate(via, m);
  if (!who) return;
  if (method == kAllocate) return allocate(via, m, *who);
  if (method == kRefresh) return refresh(via, m, *who);
  auto it = allocs.find(via);
  if (it == allocs.end()) return reply_error(via, m, 437, "Allocation Mismatch");
  // The user part is compared, not the full username, so a client whose username was reissued with
  // a later expiry can still use its allocation.
  if (it->second->user_part != who->user_part) return reply_error(via, m, 441, "Wrong Credentials");
  if (method == kCreatePermission) return create_permission(*it->second, m, *who);
  channel_bind(*it->second, m, *who);
}

// Returns the identity and signing key, or answers with an error itself and returns nothing, so
// the caller must not reply again. Errors that a client can cure by retrying with the sent realm
// and nonce carry them; a malformed request gets a bare 400.
std::optional<Authed> Relay::Impl::authenticate(const Via& via, const stun::Message& m) {
  if (!m.has_integrity()) {
    reply_error(via, m, 401, "Unauthorized", true);
    return std::nullopt;
  }
  auto user = m.text(stun::kUsername);
  auto realm = m.text(stun::kRealm);
  auto nonce = m.text(stun::kNonce);
  if (!user || !realm || !nonce) {
    reply_error(via, m, 400, "Bad Request");
    return std::nullopt;
  }
  if (!nonce_fresh(*nonce)) {
    reply_error(via, m, 438, "Stale Nonce", true);
    return std::nullopt;
  }
  auto parsed = ParseUsername(*user);
  if (!parsed || parsed->expiry < now() || *realm != opt.realm) {
    reply_error(via, m, 401, "Unauthorized", true);
    return std::nullopt;
  }
  Authed a;
  a.username = std::string(*user);
  a.user_part = std::string(parsed->user_part);
  // The password is derived from the shared secret and the username, so no passwords are stored.
  // The realm was compared above, so both sides build the key from the same one.
  a.key = stun::long_term_key(a.username, opt.realm, PasswordFor(opt.secret, a.username));
  if (!m.check_integrity(a.key)) {
    reply_error(via, m, 401, "Unauthorized", true);
    return std::nullopt;
  }
  const uint16_t method = m.method();
  // Asked only once the integrity check has passed, and only for requests that create, extend or
  // release an allocation; permissions and channels skip the lookup.
  if ((method == kAllocate || method == kRefresh) && opt.user_ok && !opt.user_ok(a.user_part)) {
    log::info("[turn] refused credentials of an unknown or banned user",
              {{"user", boost::json::string(a.user_part)}});
    reply_error(via, m, 401, "Unauthorized", true);
    return std::nullopt;
  }
  return a;
}

void Relay::Impl::reply_error(const Via& via, const stun::Message& m, int code, std::string_view reason,
                              bool with_nonce) {
  uint8_t out[512];
  stun::Builder b(out, uint16_t(m.method() | kError), m.txid());
  b.error_code(code, reason);
  if (with_nonce) {
    b.text(stun::kRealm, opt.realm);
    b.text(stun::kNonce, make_nonce());
  }
  b.fingerprint();
  // A size of 0 means the message could not be built, and then nothing is sent.
  if (size_t n = b.finish()) send_to_client(via, rtc::Bytes(out, n));
}

// Signs the answer with the user's key. The integrity attribute covers what precedes it and the
// fingerprint must come last, so attrs has to add its attributes before both. With keep, the exact
// bytes are saved for resending.
void Relay::Impl::reply_success(const Via& via, const stun::Message& m, const Authed& who,
                                const std::function<void(stun::Builder&)>& attrs, std::vector<uint8_t>* keep) {
  uint8_t out[512];
  stun::Builder b(out, uint16_t(m.method() | kSuccess), m.txid());
  attrs(b);
  b.integrity(who.key);
  b.fingerprint();
  size_t n = b.finish();
  if (!n) return;
  if (keep) keep->assign(out, out + n);
  send_to_client(via, rtc::Bytes(out, n));
}

// Tells the client the address its message came from; no credentials or allocation are involved.
void Relay::Impl::binding(const Via& via, const stun::Message& m) {
  uint8_t out[128];
  stun::Builder b(out, stun::kBindingSuccess, m.txid());
  b.xor_address(stun::kXorMappedAddress, via.client);
  b.fingerprint();
  if (size_t n = b.finish()) send_to_client(via, rtc::Bytes(out, n));
}

// Checks run from the request's form through the relay's cap to the user's quota, and the socket
// is opened only after all have passed. From the users lookup on, each refusal must undo what was
// taken so far.
void Relay::Impl::allocate(const Via& via, const stun::Message& m, const Authed& who) {
  if (auto it = allocs.find(via); it != allocs.end()) {
    // A retransmission gets the same answer; a new request on a taken 5-tuple is refused.
    if (it->second->txid == m.txid() && !it->second->response.empty())
      return send_to_client(via, it->second->response);
    return reply_error(via, m, 437, "Allocation Mismatch");
  }
  const stun::Attr* transport = m.find(stun::kRequestedTransport);
  if (!transport || transport->value.size() != 4) return reply_error(via, m, 400, "Bad Request");
  if (transport->value[0] != kTransportUdp) return reply_error(via, m, 442, "Unsupported Transport Protocol");
  if (const stun::Attr* fam = m.find(kRequestedAddressFamily)) {
    if (fam->value.size() != 4 || (fam->value[0] != 0x01 && fam->value[0] != 0x02))
      return reply_error(via, m, 400, "Bad Request");
    if (fam->value[0] == 0x02) return reply_error(via, m, 440, "Address Family not Supported");
  }
  if (m.has(kReservationToken) || m.has(kEvenPort)) return reply_error(via, m, 508, "Insufficient Capacity");
  // The relay's own cap (descriptors) before the user's quota.
  if (allocs.size() >= max_allocs) return reply_error(via, m, 508, "Insufficient Capacity");
  // The lookup creates a missing entry, so the failure paths below erase it again while it has no
  // allocations.
  UserState& u = users[who.user_part];
  if (u.allocations >= opt.limits.max_allocations_per_user) {
    if (u.allocations == 0) users.erase(who.user_part);
    return reply_error(via, m, 486, "Allocation Quota Reached");
  }
  int fd = open_relayed_socket();
  if (fd < 0) {
    if (u.allocations == 0) users.erase(who.user_part);
    return reply_error(via, m, 508, "Insufficient Capacity");
  }
  // epoll is handed the raw pointer, so the object lives on the heap and keeps its address when it
  // moves into allocs.
  auto a = std::make_unique<Allocation>(fd);
  // Destroying an Endpoint does not close its descriptor, so a failure here has to close it by
  // hand.
  if (!watch_relayed_socket(epfd, a.get())) {
    ::close(fd);
    if (u.allocations == 0) users.erase(who.user_part);
    return reply_error(via, m, 508, "Insufficient Capacity");
  }
  // A user's first allocation starts the budget with a quarter second of traffic in bytes:
  // 8,000,000 bits per second gives 250,000 tokens. Further allocations share what is left.
  if (u.allocations == 0) {
    u.tokens = double(opt.limits.rate_bits_per_second) / 32.0;
    u.refilled_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  ++u.allocations;
  a->via = via;
  a->username = who.username;
  a->user_part = who.user_part;
  a->key = who.key;
  a->relayed = relayed_address_of(fd, opt.relay_ip);
  a->txid = m.txid();
  // References into an unordered_map survive rehashing, so this pointer holds until
  // free_allocation erases the entry with the user's last allocation.
  a->user = &u;
  int64_t life = opt.limits.default_lifetime.count();
  // A requested lifetime can only lengthen the default. With a default of 600 and a maximum of
  // 3600, asking for 60 gives 600, 900 gives 900 and 7200 gives 3600. The default must not exceed
  // the maximum, as std::clamp requires.
  if (auto l = m.u32(stun::kLifetime)) life = std::clamp<int64_t>(*l, life, opt.limits.max_lifetime.count());
  a->expires = now() + life;
  Allocation& ref = *a;
  if (via.ep->kind == Endpoint::kTcpConn) static_cast<TcpConn&>(*via.ep).alloc = &ref;
  allocs.emplace(via, std::move(a));
  counters.allocations.store(allocs.size(), std::memory_order_relaxed);
  log::info("[turn] allocation created", {{"user", boost::json::string(ref.user_part)},
                                          {"client", boost::json::string(via.client.to_string())},
                                          {"relay_port", int64_t(ref.relayed.port)},
                                          {"tcp", via.ep->kind == Endpoint::kTcpConn}});
  reply_success(via, m, who, [&](stun::Builder& b) {
    b.xor_address(stun::kXorRelayedAddress, ref.relayed);
    b.xor_address(stun::kXorMappedAddress, via.client);
    b.u32(stun::kLifetime, uint32_t(life));
  }, &ref.response);
}

void Relay::Impl::refresh(const Via& via, const stun::Message& m, const Authed& who) {
  auto it = allocs.find(via);
  if (it == allocs.end()) return reply_error(via, m, 437, "Allocation Mismatch");
  Allocation& a = *it->second;
  if (a.user_part != who.user_part) return reply_error(via, m, 441, "Wrong Credentials");
  int64_t life = opt.limits.default_lifetime.count();
  // Unlike in allocate, zero is not raised to the default: it releases the allocation.
  if (auto l = m.u32(stun::kLifetime)) life = *l == 0 ? 0 : std::clamp<int64_t>(*l, life, opt.limits.max_lifetime.count());
  if (life == 0) {
    // free_allocation leaves a TCP connection open, unlike end_allocation, so the answer below can
    // still go out on it.
    free_allocation(a, "released");
  } else {
    a.expires = now() + life;
  }
  reply_success(via, m, who, [&](stun::Builder& b) { b.u32(stun::kLifetime, uint32_t(life)); });
}

// All peers are decoded and checked before any is stored, so a refused request changes nothing.
void Relay::Impl::create_permission(Allocation& a, const stun::Message& m, const Authed& who) {
  std::vector<rtc::Address> peers;
  for (size_t i = 0; i < m.attr_count(); ++i) {
    if (m.attr(i).type != stun::kXorPeerAddress) continue;
    auto peer = decode_xor(m.attr(i).value, m.txid());
    if (!peer) return reply_error(a.via, m, 400, "Bad Request");
    peers.push_back(*peer);
  }
  if (peers.empty()) return reply_error(a.via, m, 400, "Bad Request");
  for (const auto& p : peers)
    if (!peer_ip_allowed(p)) {
      counters.dropped.fetch_add(1, std::memory_order_relaxed);
      return reply_error(a.via, m, 403, "Forbidden");
    }
  int64_t until = now() + opt.limits.permission_lifetime.count();
  for (auto p : peers) {
    p.port = 0;
    auto it = std::find_if(a.permissions.begin(), a.permissions.end(), [&](const Permission& x) { return x.ip == p; });
    if (it != a.permissions.end()) it->expires = until;
    else a.permissions.push_back({p, until});
  }
  reply_success(a.via, m, who, [](stun::Builder&) {});
}

void Relay::Impl::channel_bind(Allocation& a, const stun::Message& m, const Authed& who) {
  auto number = m.u32(kChannelNumber);
  auto peer = m.xor_address(stun::kXorPeerAddress);
  if (!number || !peer) return reply_error(a.via, m, 400, "Bad Request");
  // The channel number is the upper half of the value: 0x40010000 means channel 0x4001.
  uint16_t ch = uint16_t(*number >> 16);
  if (ch < kMinChannel || ch > kMaxChannel) return reply_error(a.via, m, 400, "Bad Request");
  if (!peer_allowed(*peer)) {
    counters.dropped.fetch_add(1, std::memory_order_relaxed);
    return reply_error(a.via, m, 403, "Forbidden");
  }
  // Number and peer must both match an existing binding or both differ from it. With 0x4000 bound
  // to A, binding 0x4000 to B or 0x4001 to A is refused, while 0x4000 to A renews it.
  for (const auto& c : a.channels)
    if ((c.number == ch) != (c.peer == *peer)) return reply_error(a.via, m, 400, "Bad Request");
  int64_t t = now();
  auto it = std::find_if(a.channels.begin(), a.channels.end(), [&](const Channel& c) { return c.number == ch; });
  if (it != a.channels.end()) it->expires = t + opt.limits.channel_lifetime.count();
  else a.channels.push_back({ch, *peer, t + opt.limits.channel_lifetime.count()});
  // A binding also creates or renews the permission for the peer's address, with the permission's
  // own lifetime rather than the channel's.
  rtc::Address ip = *peer;
  ip.port = 0;
  auto p = std::find_if(a.permissions.begin(), a.permissions.end(), [&](const Permission& x) { return x.ip == ip; });
  if (p != a.permissions.end()) p->expires = t + opt.limits.permission_lifetime.count();
  else a.permissions.push_back({ip, t + opt.limits.permission_lifetime.count()});
  reply_success(a.via, m, who, [](stun::Builder&) {});
}

// The client names the peer in each message here, so no channel is needed. Incomplete messages and
// those without an allocation are counted and dropped, as an indication has no error answer.
void Relay::Impl::send_indication(const Via& via, const stun::Message& m) {
  auto it = allocs.find(via);
  auto peer = m.xor_address(stun::kXorPeerAddress);
  const stun::Attr* data = m.find(stun::kData);
  if (it == allocs.end() || !peer || !data) {
    counters.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  relay_to_peer(*it->second, *peer, data->value);
}

void Relay::Impl::on_channel_data(const Via& via, rtc::Bytes data) {
  auto cd = parse_channel_data(data);
  // An unparsable message takes the same path as a missing allocation, so cd is read below only
  // when it holds a value.
  auto it = cd ? allocs.find(via) : allocs.end();
  if (it == allocs.end()) {
    counters.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Allocation& a = *it->second;
  // channel_bind keeps numbers unique within an allocation, so the first match is the only one.
  for (const auto& c : a.channels)
    if (c.number == cd->channel) return relay_to_peer(a, c.peer, cd->data);
  counters.dropped.fetch_add(1, std::memory_order_relaxed);
}

// Takes the allocation out of every lookup but does not destroy it: events of the current batch
// may still point at it, so it waits in the graveyard. A repeated call in that time returns at the
// dead check.
void Relay::Impl::free_allocation(Allocation& a, const char* why) {
  if (a.dead) return;
  a.dead = true;
  epoll_ctl(epfd, EPOLL_CTL_DEL, a.fd, nullptr);
  ::close(a.fd);
  // The connection must not keep a pointer to an allocation that is about to go.
  if (a.via.ep->kind == Endpoint::kTcpConn) static_cast<TcpConn&>(*a.via.ep).alloc = nullptr;
  if (a.user && --a.user->allocations <= 0) users.erase(a.user_part);
  log::info("[turn] allocation ended", {{"user", boost::json::string(a.user_part)},
                                        {"relay_port", int64_t(a.relayed.port)},
                                        {"reason", why}});
  auto it = allocs.find(a.via);
  // Ownership moves out before the erase, which would otherwise destroy the allocation while the
  // reference is in use.
  graveyard.push_back(std::move(it->second));
  allocs.erase(it);
  counters.allocations.store(allocs.size(), std::memory_order_relaxed);
}

// The allocation is freed first, so the connection no longer refers to it when it is dropped. A
// UDP listener serves other clients too and stays open.
void Relay::Impl::end_allocation(Allocation& a, const char* why) {
  Endpoint* via = a.via.ep;
  free_allocation(a, why);
  if (via->kind == Endpoint::kTcpConn) drop_conn(static_cast<TcpConn&>(*via));
}

void Relay::Impl::take_requests() {
  if (!control) return;
  auto p = control->take();
  for (const auto& u : p.users) end_user(u);
  if (!p.sources.empty()) release_relayed(p.sources);
}

void Relay::Impl::end_user(const std::string& user_part) {
  // Collected first, because end_allocation erases from allocs and would invalidate the running
  // loop.
  std::vector<Allocation*> hit;
  for (auto& [_, a] : allocs)
    if (a->user_part == user_part) hit.push_back(a.get());
  for (auto* a : hit) end_allocation(*a, "user banned or removed");
}

// The relayed sockets are bound to the wildcard address, so a port names at most one of
// them; the source must also be an address of this host's own interfaces (a relayed socket
// sending to the media port on this host has one), never a client's address elsewhere.
void Relay::Impl::release_relayed(const std::vector<rtc::Address>& sources) {
  std::vector<std::pair<rtc::Address, Allocation*>> hit;
  for (const auto& s : sources) {
    if (s.v6) continue;
    for (auto& [_, a] : allocs)
      if (a->relayed.port == s.port) hit.emplace_back(s, a.get());
  }
  // Without a matching port the interface list is not read at all.
  if (hit.empty()) return;
  const auto own = local_ipv4_addresses();
  std::vector<Allocation*> ended;
  for (auto& [s, a] : hit) {
    rtc::Address ip = s;
    ip.port = 0;
    if (std::find(own.begin(), own.end(), ip) == own.end()) continue;
    if (std::find(ended.begin(), ended.end(), a) == ended.end()) ended.push_back(a);
  }
  for (auto* a : ended) end_allocation(*a, "its connection ended");
}

}  // namespace qirova::turn
