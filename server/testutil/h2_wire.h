#pragma once
// HTTP/2 written by hand, for clients that must send exactly the frames a test wants.
#include <cstdint>
#include <string>
#include <string_view>

namespace qirova::testutil {

inline const std::string kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// One frame: the 9-byte header, then the payload.
std::string h2_frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
// A request's header block: literal fields that are never indexed, without Huffman coding,
// so the same bytes serve every stream of a connection.
std::string h2_request_block(std::string_view method, std::string_view path);

}  // namespace qirova::testutil
