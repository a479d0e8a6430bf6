// File answers on a TLS connection.
#include "net/http1_write_file.ipp"

namespace qirova::net {

template void Session<TlsStream>::write_file(std::shared_ptr<http::Ctx>, bool);

}  // namespace qirova::net
