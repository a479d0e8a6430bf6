// The reading side of a TLS connection (after its handshake), and where one starts.
#include "net/http1_read.ipp"

namespace qirova::net {

using TlsSession = Session<TlsStream>;

// The same members as for a plain connection, emitted for TlsStream; the constructor also takes
// the SSL context and the handshake slot.
template TlsSession::Session(tcp::socket, std::shared_ptr<HttpServer::Impl>, std::shared_ptr<SslContext>, HandshakeSlot);
template TlsSession::~Session();
template void TlsSession::start();
template void TlsSession::close_if_idle();
template void TlsSession::force_close();
template void TlsSession::request_body_bytes(std::shared_ptr<StreamedBody>);
template void TlsSession::close();
// after_write() ends here when the connection is not kept and linger_ is set, as with a body still
// unread; otherwise it sends the TLS goodbye and calls close().
template void TlsSession::linger_close();
template void TlsSession::drain(uint64_t);
// The handshake's handler passes true, after setting deadline_; after_write() passes false when
// the connection is kept.
template void TlsSession::wait_request(bool);
template void TlsSession::read_header(bool);
template void TlsSession::on_header(error_code);
template void TlsSession::reserve_body(uint64_t);
template void TlsSession::continue_body();
template void TlsSession::read_body();
template void TlsSession::parse_header();
template bool TlsSession::count_forwarded();
template void TlsSession::body_failed(error_code);
template void TlsSession::pace_begin();
template void TlsSession::pace_wait(uint64_t);
template void TlsSession::pace_cut(BodyPace::Verdict);
template void TlsSession::fault(const char*) noexcept;
template bool TlsSession::count_unfinished(const std::string&);
template void TlsSession::body_too_large();
template void TlsSession::start_stream();
template void TlsSession::reply_too_large();
template void TlsSession::reply_error(int, std::string_view);
template void TlsSession::refuse(std::shared_ptr<http::Ctx>);
template void TlsSession::dispatch_request();
template void TlsSession::run_request(std::shared_ptr<http::Ctx>);
template void TlsSession::stream_read(std::shared_ptr<StreamedBody>);

void start_http1_tls_session(tcp::socket s, std::shared_ptr<HttpServer::Impl> srv, std::shared_ptr<SslContext> ssl,
                             HandshakeSlot handshake) {
  // The slot moves into the session, which releases it as soon as the handshake completes, failed
  // or not, so a long-lived connection does not count as a handshake.
  std::make_shared<TlsSession>(std::move(s), std::move(srv), std::move(ssl), std::move(handshake))->start();
}

}  // namespace qirova::net
