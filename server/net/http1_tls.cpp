// The TLS-only parts of a connection: handshake, ALPN, HTTP/2 hand-over, WebSocket relay.
#include "net/http1_tls.ipp"

namespace qirova::net {

using TlsSession = Session<TlsStream>;

template void TlsSession::handshake();
template bool TlsSession::alpn_is(std::string_view);
template bool TlsSession::chose_h2();
template void TlsSession::to_h2();
template void TlsSession::relay_to(std::shared_ptr<WsUpgrade>, const http::Request&);
template void TlsSession::pump_in();
template void TlsSession::pump_out();

}  // namespace qirova::net
