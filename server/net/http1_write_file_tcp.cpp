// File answers on a plain TCP connection.
#include "net/http1_write_file.ipp"

namespace qirova::net {

template void Session<beast::tcp_stream>::write_file(std::shared_ptr<http::Ctx>, bool);

}  // namespace qirova::net
