// The answering side of a plain TCP connection.
#include "net/http1_write.ipp"

namespace qirova::net {

template void Session<beast::tcp_stream>::write(std::shared_ptr<http::Ctx>);

}  // namespace qirova::net
