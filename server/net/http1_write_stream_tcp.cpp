// Streamed answers on a plain TCP connection.
#include "net/http1_write_stream.ipp"

namespace qirova::net {

using S = Session<beast::tcp_stream>;

template void S::stream_answer(std::shared_ptr<http::Ctx>, bool);
// Forms a loop with on_piece and write_piece: pull, check, write, then pull again while more is
// set, so one piece is held at a time.
template void S::pull_piece(std::shared_ptr<BodyPull>, std::shared_ptr<http::Ctx>, bool);
template void S::on_piece(std::shared_ptr<BodyPull>, std::shared_ptr<http::Ctx>, bool);
template void S::write_piece(std::shared_ptr<BodyPull>, std::shared_ptr<http::Ctx>, bool);
// Reached once more is false; it writes the last chunk only for a chunked body.
template void S::end_stream(std::shared_ptr<BodyPull>, std::shared_ptr<http::Ctx>, bool);
template void S::stream_broke(const std::shared_ptr<BodyPull>&, const error_code&);

}  // namespace qirova::net
