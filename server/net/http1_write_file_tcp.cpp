// File answers on a plain TCP connection.
#include "net/http1_write_file.ipp"

namespace qirova::net {

using S = Session<beast::tcp_stream>;

// Emits the member for plain TCP from the included definitions; the other members instantiated
// below are the steps it starts.
template void S::write_file(std::shared_ptr<http::Ctx>, bool);
template void S::file_head(const http::Response&, bool, uint64_t, std::string&);
// On a full socket this hands over to file_wait, whose handler calls it again; head_sent, off and
// left in FileOut let it resume at the exact byte.
template void S::file_pump(const std::shared_ptr<FileOut>&);
template void S::file_wait(std::shared_ptr<FileOut>);
template void S::file_piece(std::shared_ptr<FileOut>);
template void S::file_body(std::shared_ptr<FileOut>);
template void S::file_buffered(std::shared_ptr<FileOut>);
template void S::file_watch(const std::shared_ptr<FileOut>&);
template void S::file_short(const std::shared_ptr<FileOut>&, int);
template void S::file_end(const std::shared_ptr<FileOut>&, const error_code&);

}  // namespace qirova::net
