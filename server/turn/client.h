#pragma once
// A small blocking TURN/STUN client over UDP or TCP: the relay's self-test, the public-address
// detection, and the tests and benchmark of the relay.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "rtc/address.h"
#include "rtc/stun.h"

namespace qirova::turn {

struct Reply {
  int error = 0;  // 0: success; else the ERROR-CODE number
  std::string reason;
  std::vector<uint8_t> raw{};  // the whole answer
  std::optional<rtc::stun::Message> message() const { return rtc::stun::Message::parse(raw); }
};

struct Received {
  rtc::Address peer;      // from the Data indication (unset for ChannelData)
  uint16_t channel = 0;   // set for ChannelData
  std::vector<uint8_t> data;
};

class Client {
 public:
  // UDP: a socket on 0.0.0.0:0; TCP: a connection to `server`.
  static Result<std::unique_ptr<Client>> open(const rtc::Address& server, bool tcp);
  ~Client();

  void set_credentials(std::string username, std::string password) {
    username_ = std::move(username);
    password_ = std::move(password);
  }

  // One request; over UDP resent after 500 ms, doubling, until `total` has passed. With
  // credentials set, a 401 or 438 carrying a nonce is answered once with them. Fails only when
  // no answer came.
  Result<Reply> request(uint16_t method, const std::function<void(rtc::stun::Builder&)>& attrs,
                        std::chrono::milliseconds total = std::chrono::milliseconds(5000));

  // Allocate (UDP relay, optionally a lifetime); the relayed address on success.
  Result<rtc::Address> allocate(std::optional<uint32_t> lifetime = std::nullopt);
  Result<Reply> refresh(uint32_t lifetime);
  Result<Reply> create_permission(const rtc::Address& peer);
  Result<Reply> channel_bind(uint16_t channel, const rtc::Address& peer);
  void send_indication(const rtc::Address& peer, rtc::Bytes data);
  void send_channel_data(uint16_t channel, rtc::Bytes data);
  // The next Data indication or ChannelData within `wait`.
  std::optional<Received> receive(std::chrono::milliseconds wait);

  int fd() const { return fd_; }
  const std::string& realm() const { return realm_; }

 private:
  Client() = default;
  Status send_raw(rtc::Bytes b);
  // The next whole message within `wait`; nullopt on time-out.
  std::optional<std::vector<uint8_t>> read_message(std::chrono::milliseconds wait);
  Result<Reply> exchange(rtc::Bytes msg, const rtc::stun::TxId& txid, std::chrono::milliseconds total);
  bool keep_if_data(const std::vector<uint8_t>& msg);

  int fd_ = -1;
  bool tcp_ = false;
  rtc::Address server_;
  std::vector<uint8_t> stream_;  // TCP bytes not yet framed
  std::deque<Received> inbox_;
  std::string username_, password_, realm_, nonce_;
};

// One STUN Binding request to `server` from a fresh UDP socket; the mapped address. Resent
// after 500 ms, doubling, giving up after `total`.
Result<rtc::Address> StunBinding(const rtc::Address& server,
                                 std::chrono::milliseconds total = std::chrono::milliseconds(5000));

}  // namespace qirova::turn
