// Multipart byte-range answers on a TLS connection.
#include "net/http1_write_parts.ipp"

namespace qirova::net {

template void Session<TlsStream>::write_parts(std::shared_ptr<http::Ctx>, bool);

}  // namespace qirova::net
