// The TLS-only parts of a connection: handshake, ALPN, HTTP/2 hand-over, WebSocket hand-over.
#include "net/http1_tls.ipp"

namespace qirova::net {

using TlsSession = Session<TlsStream>;

template void TlsSession::handshake();
template bool TlsSession::alpn_is(std::string_view);
template bool TlsSession::chose_h2();
template void TlsSession::to_h2();
template void TlsSession::hand_tls(std::shared_ptr<WsUpgrade>, const http::Request&);

}  // namespace qirova::net
