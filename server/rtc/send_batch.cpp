/*
 * Queues datagrams in fixed arrays and hands them to the kernel together. add() fills one slot
 * with bytes, destination and source control data; flush() builds the message headers over those
 * slots and empties the queue.
 */
#include "rtc/send_batch.h"

#include <netinet/in.h>

#include <cstring>

namespace rtc {

socklen_t to_sockaddr(const Address& a, bool socket_v6, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (!socket_v6 && !a.v6) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(a.port);
  if (a.v6) {
    std::memcpy(&s->sin6_addr, a.ip.data(), 16);
  } else {
    uint8_t* b = reinterpret_cast<uint8_t*>(&s->sin6_addr);
    b[10] = b[11] = 0xFF;
    std::memcpy(b + 12, a.ip.data(), 4);
  }
  return sizeof(sockaddr_in6);
}

bool SendBatch::add(int fd, const Address& to, const Address& from, Bytes d) {
  if (d.size() > kMtu) return false;
  // A full queue goes out on this call's fd, which frees slot 0 for the new datagram.
  if (n_ == kMax) flush(fd);
  std::memcpy(data_[n_].data(), d.data(), d.size());
  len_[n_] = d.size();
  to_len_[n_] = to_sockaddr(to, v6_, to_[n_]);
  ctrl_len_[n_] = source_control(from, v6_, ctrl_[n_]);
  ++n_;
  return true;
}

void SendBatch::flush(int fd) {
  size_t done = 0;
  // sendmmsg may stop early. If 2 of 7 go out, done becomes 2 and the next round starts at the
  // third; each round advances by at least one, so the loop ends.
  while (done < n_) {
    std::array<mmsghdr, kMax> msgs{};
    std::array<iovec, kMax> iov{};
    size_t count = n_ - done;
    for (size_t i = 0; i < count; ++i) {
      iov[i] = {data_[done + i].data(), len_[done + i]};
      msgs[i].msg_hdr.msg_name = &to_[done + i];
      msgs[i].msg_hdr.msg_namelen = to_len_[done + i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (ctrl_len_[done + i]) {
        msgs[i].msg_hdr.msg_control = ctrl_[done + i].bytes;
        msgs[i].msg_hdr.msg_controllen = ctrl_len_[done + i];
      }
    }
    int sent = ::sendmmsg(fd, msgs.data(), unsigned(count), MSG_DONTWAIT);
    // On an error the first datagram is the one refused: drop it and go on with the rest.
    done += sent > 0 ? size_t(sent) : 1;
  }
  n_ = 0;
}

}  // namespace rtc
