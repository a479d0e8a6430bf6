// The answering side of a TLS connection.
#include "net/http1_write.ipp"

namespace qirova::net {

template void Session<TlsStream>::write(std::shared_ptr<http::Ctx>);

}  // namespace qirova::net
