/*
 * Speaks STUN and TURN over one blocking socket. A request is built and signed in request, sent
 * and resent by exchange, and matched to its answer by transaction id. Both exchange and receive
 * draw whole messages from read_message; relayed data that turns up while an answer is awaited
 * goes to inbox_, where receive finds it later. The realm and nonce learned from a refused request
 * are kept for the following ones. Nothing here locks, so one client must not be used by two
 * threads at once.
 */
#include "turn/client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "turn/credentials.h"
#include "turn/sockaddr.h"
#include "turn/wire.h"

namespace qirova::turn {
namespace stun = rtc::stun;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Never negative, since poll takes a negative time-out as a wait without end.
int remaining_ms(SteadyClock::time_point until) {
  auto left = std::chrono::duration_cast<milliseconds>(until - SteadyClock::now()).count();
  return left < 0 ? 0 : int(left);
}

}  // namespace

Result<std::unique_ptr<Client>> Client::open(const rtc::Address& server, bool tcp) {
  std::unique_ptr<Client> c(new Client());
  c->tcp_ = tcp;
  c->server_ = server;
  c->fd_ = ::socket(server.v6 ? AF_INET6 : AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(server, ss);
  if (tcp && ::connect(c->fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return fail(std::string("connect: ") + std::strerror(errno));
  // UDP is bound but not connected, so the kernel lets datagrams from other senders through;
  // read_message filters them by server_.
  if (!tcp) {
    rtc::Address any;
    any.v6 = server.v6;
    socklen_t l = to_sockaddr(any, ss);
    if (::bind(c->fd_, reinterpret_cast<sockaddr*>(&ss), l) != 0)
      return fail(std::string("bind: ") + std::strerror(errno));
  }
  return c;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

Status Client::send_raw(rtc::Bytes b) {
  ssize_t n;
  if (tcp_) {
    n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    // ChannelData over TCP is padded to 4 bytes.
    static const uint8_t pad[3] = {};
    // The top two bits 01 mark ChannelData. A 4-byte header with 5 bytes of data makes 9, so 3 pad
    // bytes follow.
    if (n == ssize_t(b.size()) && (b[0] >> 6) == 1 && b.size() % 4) ::send(fd_, pad, 4 - b.size() % 4, MSG_NOSIGNAL);
  } else {
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(server_, ss);
    n = ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  if (n != ssize_t(b.size())) return fail(std::string("send: ") + std::strerror(errno));
  return {};
}

std::optional<std::vector<uint8_t>> Client::read_message(milliseconds wait) {
  auto until = SteadyClock::now() + wait;
  uint8_t buf[65536 + 64];
  for (int round = 0; round < 10000; ++round) {
    if (tcp_) {
      // Framing is tried before waiting, because one read can bring several messages. No length
      // ends the read, as the stream cannot be framed; 0 means more bytes are needed.
      auto len = next_frame_length(stream_);
      if (!len) return std::nullopt;
      if (*len > 0) {
        std::vector<uint8_t> msg(stream_.begin(), stream_.begin() + ptrdiff_t(*len));
        stream_.erase(stream_.begin(), stream_.begin() + ptrdiff_t(*len));
        return msg;
      }
    }
    pollfd p{fd_, POLLIN, 0};
    // With no time left this still polls once, so a message that has already arrived is taken.
    if (::poll(&p, 1, remaining_ms(until)) <= 0) return std::nullopt;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && (errno == EINTR || errno == ECONNREFUSED)) continue;  // refused: a stray ICMP
    if (n <= 0) return std::nullopt;
    // Like a browser, a UDP client hears only the address it wrote to: an answer from another
    // address of the server's host is no answer.
    if (!tcp_ && from_sockaddr(from) != server_) continue;
    if (!tcp_) return std::vector<uint8_t>(buf, buf + n);
    stream_.insert(stream_.end(), buf, buf + n);
  }
  return std::nullopt;
}

// True means the message was relayed data and is used up, even when it was malformed and nothing
// reached inbox_. False leaves it to the caller, which may find its answer in it.
bool Client::keep_if_data(const std::vector<uint8_t>& msg) {
  if (msg.empty()) return false;
  if ((msg[0] >> 6) == 1) {
    auto cd = parse_channel_data(msg);
    if (cd) inbox_.push_back(Received{{}, cd->channel, std::vector<uint8_t>(cd->data.begin(), cd->data.end())});
    return true;
  }
  auto m = stun::Message::parse(msg);
  if (!m || m->type() != msg_type(kData, kIndication)) return false;
  auto peer = m->xor_address(stun::kXorPeerAddress);
  const stun::Attr* d = m->find(stun::kData);
  if (peer && d) inbox_.push_back(Received{*peer, 0, std::vector<uint8_t>(d->value.begin(), d->value.end())});
  return true;
}

// With a total of 5000 ms and no answer, UDP sends go out at about 0, 500, 1500 and 3500 ms, and
// the last wait is cut to end at 5000. Each resend carries the same bytes and transaction id, so a
// late answer to an earlier copy still counts.
Result<Reply> Client::exchange(rtc::Bytes msg, const stun::TxId& txid, milliseconds total) {
  auto until = SteadyClock::now() + total;
  milliseconds rto(500);
  while (true) {
    if (auto st = send_raw(msg); !st) return std::unexpected(st.error());
    auto resend_at = std::min(until, SteadyClock::now() + rto);
    while (SteadyClock::now() < resend_at) {
      auto got = read_message(milliseconds(remaining_ms(resend_at)));
      if (!got) break;
      if (keep_if_data(*got)) continue;
      auto m = stun::Message::parse(*got);
      if (!m || m->txid() != txid) continue;
      Reply r;
      if (auto e = m->error_code()) {
        r.error = e->first;
        r.reason = std::string(e->second);
      }
      r.raw = std::move(*got);
      return r;
    }
    if (SteadyClock::now() >= until || tcp_) break;  // TCP is reliable: no resend
    // Reads that end early (a socket error) come round fast: unbounded doubling overflowed.
    rto = std::min(rto * 2, total);
  }
  return fail("no answer from " + server_.to_string());
}

// The first round with credentials goes out unsigned and is expected to bring a 401 with realm and
// nonce; the next is signed with them. Each round has a fresh transaction id and the full `total`,
// so the whole call can last up to three times that.
Result<Reply> Client::request(uint16_t method, const std::function<void(stun::Builder&)>& attrs, milliseconds total) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint8_t out[2048];
    stun::TxId txid = stun::random_txid();
    stun::Builder b(out, msg_type(method, kRequest), txid);
    attrs(b);
    const bool authed = !nonce_.empty() && !username_.empty();
    if (authed) {
      b.text(stun::kUsername, username_);
      b.text(stun::kRealm, realm_);
      b.text(stun::kNonce, nonce_);
      b.integrity(stun::long_term_key(username_, realm_, password_));
    }
    b.fingerprint();
    size_t n = b.finish();
    if (!n) return fail("request too large");
    auto r = exchange(rtc::Bytes(out, n), txid, total);
    if (!r) return r;
    // A 401 to a signed request means the credentials themselves were refused, so it is returned;
    // 438 means a stale nonce, worth another round with the new one.
    const bool retry = (r->error == 401 && !authed) || r->error == 438;
    auto m = r->message();
    if (!retry || username_.empty() || !m) return r;
    auto realm = m->text(stun::kRealm);
    auto nonce = m->text(stun::kNonce);
    if (!realm || !nonce) return r;
    realm_ = std::string(*realm);
    nonce_ = std::string(*nonce);
  }
  return fail("authentication did not settle");
}

Result<rtc::Address> Client::allocate(std::optional<uint32_t> lifetime) {
  auto r = request(kAllocate, [&](stun::Builder& b) {
    uint8_t transport[4] = {kTransportUdp, 0, 0, 0};
    b.attr(stun::kRequestedTransport, transport);
    if (lifetime) b.u32(stun::kLifetime, *lifetime);
  });
  if (!r) return std::unexpected(r.error());
  if (r->error) return fail(std::to_string(r->error), std::to_string(r->error) + " " + r->reason);
  auto m = r->message();
  auto relayed = m ? m->xor_address(stun::kXorRelayedAddress) : std::nullopt;
  if (!relayed) return fail("no relayed address in the answer");
  return *relayed;
}

// Unlike in allocate, a refusal comes back as a Reply with its error set, so callers must check
// both. Lifetime 0 ends the allocation.
Result<Reply> Client::refresh(uint32_t lifetime) {
  return request(kRefresh, [&](stun::Builder& b) { b.u32(stun::kLifetime, lifetime); });
}

Result<Reply> Client::create_permission(const rtc::Address& peer) {
  return request(kCreatePermission, [&](stun::Builder& b) { b.xor_address(stun::kXorPeerAddress, peer); });
}

Result<Reply> Client::channel_bind(uint16_t channel, const rtc::Address& peer) {
  return request(kChannelBind, [&](stun::Builder& b) {
    // The number sits in the upper 16 bits: 0x4000 goes out as 0x40000000.
    b.u32(kChannelNumber, uint32_t(channel) << 16);
    b.xor_address(stun::kXorPeerAddress, peer);
  });
}

void Client::send_indication(const rtc::Address& peer, rtc::Bytes data) {
  // The 64 spare bytes hold the header, the peer address and the attribute padding; if the message
  // did not fit, finish would give 0 and nothing would be sent.
  std::vector<uint8_t> out(data.size() + 64);
  stun::Builder b(out, msg_type(kSend, kIndication), stun::random_txid());
  b.xor_address(stun::kXorPeerAddress, peer);
  b.attr(stun::kData, data);
  if (size_t n = b.finish()) (void)send_raw(rtc::Bytes(out.data(), n));
}

void Client::send_channel_data(uint16_t channel, rtc::Bytes data) {
  std::vector<uint8_t> out(data.size() + kChannelHeader);
  put_channel_header(out.data(), channel, uint16_t(data.size()));
  if (!data.empty()) std::memcpy(out.data() + kChannelHeader, data.data(), data.size());
  (void)send_raw(out);
}

// Serves data kept during earlier requests first, and drops other messages that arrive while it
// waits, such as a late answer.
std::optional<Received> Client::receive(milliseconds wait) {
  auto until = SteadyClock::now() + wait;
  while (inbox_.empty()) {
    auto got = read_message(milliseconds(remaining_ms(until)));
    if (!got) break;
    keep_if_data(*got);
  }
  if (inbox_.empty()) return std::nullopt;
  Received r = std::move(inbox_.front());
  inbox_.pop_front();
  return r;
}

Result<rtc::Address> StunBinding(const rtc::Address& server, milliseconds total) {
  auto c = Client::open(server, false);
  if (!c) return std::unexpected(c.error());
  // No credentials are set on this client, so request returns the first answer as it is, a 401
  // included.
  auto r = (*c)->request(kBinding, [](stun::Builder&) {}, total);
  if (!r) return std::unexpected(r.error());
  if (r->error) return fail("binding refused: " + std::to_string(r->error) + " " + r->reason);
  auto m = r->message();
  if (!m) return fail("unreadable answer");
  if (auto a = m->xor_address(stun::kXorMappedAddress)) return *a;
  if (auto a = m->plain_address(stun::kMappedAddress)) return *a;
  return fail("no mapped address in the answer");
}

}  // namespace qirova::turn
