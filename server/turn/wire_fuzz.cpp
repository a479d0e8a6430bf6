// libFuzzer entry: the TCP framing, ChannelData, and the relay's handling of any client message
// (on a relay with no sockets, so answers go nowhere).
#include <memory>
#include <vector>

#include "turn/relay_impl.h"
#include "turn/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qirova::turn;
  rtc::Bytes in(data, size);
  size_t off = 0;
  for (int i = 0; i < 64 && off < size; ++i) {
    auto len = next_frame_length(in.subspan(off));
    if (!len || *len == 0) break;
    off += *len;
  }
  (void)parse_channel_data(in);
  static auto* impl = [] {
    auto* r = new Relay::Impl();
    r->opt.secret = "fuzz-secret";
    r->listeners.push_back(std::make_unique<Endpoint>(Endpoint::kUdpListener, -1));
    return r;
  }();
  std::vector<uint8_t> copy(data, data + size);
  rtc::Address client;
  client.ip = {127, 0, 0, 1};
  client.port = 5000;
  impl->on_client_message(Via{impl->listeners[0].get(), client}, rtc::MutBytes(copy));
  impl->graveyard.clear();
  return 0;
}
