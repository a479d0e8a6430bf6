#pragma once
// Plain TCP sockets on loopback, for requests a normal client would not send.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qirova::testutil {

// A connected socket to 127.0.0.1:port with a receive time-out that only catches a hang
// (kPatience); -1 on failure.
int dial(int port);
// A listening socket on 127.0.0.1 on a free port (stored in *port); -1 on failure.
int listen_loopback(int* port, int backlog = 64);
// Reads until the peer closes, the time-out passes or 4 MB arrived.
std::string read_all(int fd);
// Reads until the peer closes (or resets) the connection: the bytes it sent before, or
// nullopt when it was still open after `limit` (which only catches a hang).
std::optional<std::string> read_to_close(int fd, std::chrono::milliseconds limit = std::chrono::seconds(60));
// A port free for TCP and UDP on every address, for a server that must be told its port
// before it starts. It is drawn at random below the kernel's range for outgoing
// connections and port-0 binds, so no client socket of a test running beside it can take
// the port before the server binds it.
int free_port();
// True when a server's output says it could not bind a port (another process took it).
bool port_was_taken(std::string_view output);
// dial, write the bytes, read_all, close.
std::string exchange(int port, const std::string& bytes);

}  // namespace qirova::testutil
