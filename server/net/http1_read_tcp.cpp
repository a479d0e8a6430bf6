// The reading side of a plain TCP connection, and where one starts.
#include "net/http1_read.ipp"

namespace qirova::net {

using PlainSession = Session<beast::tcp_stream>;

// Explicit instantiation emits these members here for beast::tcp_stream, from the template
// definitions the include brings in. A member that another source file calls without seeing its
// definition needs a line in this list, with a matching signature, or the link fails.
template PlainSession::Session(tcp::socket, std::shared_ptr<HttpServer::Impl>);
template PlainSession::~Session();
template void PlainSession::start();
template void PlainSession::close_if_idle();
template void PlainSession::force_close();
template void PlainSession::request_body_bytes(std::shared_ptr<StreamedBody>);
// write() calls this even when closed_ is already set, so a second call must do no harm.
template void PlainSession::close();
template void PlainSession::linger_close();
template void PlainSession::drain(uint64_t);
template void PlainSession::wait_request(bool);
template void PlainSession::read_header(bool);
template void PlainSession::on_header(error_code);
template void PlainSession::reserve_body(uint64_t);
template void PlainSession::continue_body();
template void PlainSession::read_body();
template void PlainSession::parse_header();
template bool PlainSession::count_forwarded();
template void PlainSession::body_failed(error_code);
template void PlainSession::pace_begin();
template void PlainSession::pace_wait(uint64_t);
template void PlainSession::pace_cut(BodyPace::Verdict);
template void PlainSession::fault(const char*) noexcept;
template bool PlainSession::count_unfinished(const std::string&);
template void PlainSession::body_too_large();
template void PlainSession::start_stream();
template void PlainSession::reply_too_large();
template void PlainSession::reply_error(int, std::string_view);
template void PlainSession::refuse(std::shared_ptr<http::Ctx>);
template void PlainSession::dispatch_request();
template void PlainSession::run_request(std::shared_ptr<http::Ctx>);
template void PlainSession::stream_read(std::shared_ptr<StreamedBody>);

void start_http1_session(tcp::socket s, std::shared_ptr<HttpServer::Impl> srv) {
  // A shared_ptr must own the session before start(), because shared_from_this() throws without an
  // owner. The temporary pointer dies with this statement, so afterwards only references taken by
  // the session's own handlers keep it alive.
  std::make_shared<PlainSession>(std::move(s), std::move(srv))->start();
}

}  // namespace qirova::net
