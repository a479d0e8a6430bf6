#pragma once
// Reads an open descriptor to its end with plain reads (retrying on EINTR).
#include <cstddef>
#include <optional>
#include <string>

namespace qirova {

// Everything left to read from `fd` (which stays open), or none on a read error or
// once more than `cap` bytes have come.
std::optional<std::string> read_to_end(int fd, size_t cap);

}  // namespace qirova
