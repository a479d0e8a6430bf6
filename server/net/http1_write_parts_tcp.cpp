// Multipart byte-range answers on a plain TCP connection.
#include "net/http1_write_parts.ipp"

namespace qirova::net {

template void Session<beast::tcp_stream>::write_parts(std::shared_ptr<http::Ctx>, bool);

}  // namespace qirova::net
