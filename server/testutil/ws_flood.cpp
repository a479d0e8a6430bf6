/*
 * Runs one thread per poster, each with its own session, that sends a message, reads until an
 * acknowledgement comes and then sends the next. The threads share only the stop flag and the
 * count of acknowledged messages.
 */
#include "testutil/ws_flood.h"

#include <boost/json.hpp>

#include "testutil/wait.h"

namespace qirova::testutil {

WsFlood::WsFlood(Connect connect, Options o) {
  // connect and o are captured by value because the threads outlive the constructor's parameters.
  for (int i = 0; i < o.posters; ++i) threads_.emplace_back([this, connect, o, i] { post(connect, i, o); });
}

void WsFlood::stop() {
  stop_ = true;
  // A poster inside read_frames() sees the flag only when that returns, so the join may take up to
  // kPatience.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void WsFlood::post(const Connect& connect, int poster, const Options& o) {
  const std::string uid = "p" + std::to_string(poster);
  auto c = connect(uid);
  if (!c) return;
  const std::string content(o.size, 'x');
  for (int n = 0; n < o.per_poster && !stop_; ++n) {
    const std::string id = uid + "-" + std::to_string(n);
    boost::json::object d{{"client_msg_id", id}, {"channel_id", o.channel}, {"content", content}};
    if (!c->send_text(boost::json::serialize(boost::json::object{{"v", 1}, {"op", "MSG_SEND"}, {"d", std::move(d)}})))
      return;
    bool acked = false;
    for (int reads = 0; reads < 10000 && !acked && !stop_; ++reads) {
      auto frames = c->read_frames(kPatience);
      if (!frames) return;
      // One message is outstanding at a time, so an MSG_ACK needs no matching by id.
      for (auto& f : *frames) acked |= f.find("\"op\":\"MSG_ACK\"") != std::string::npos;
    }
    if (!acked) return;
    ++posted_;
    if (o.gap.count()) std::this_thread::sleep_for(o.gap);
  }
}

}  // namespace qirova::testutil
