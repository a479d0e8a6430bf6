#pragma once
// An HTTP/1.1 server: a few I/O threads accept, parse and write; every request is
// routed on a bounded WorkerPool, so handlers may block. No Beast types leak out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/pool.h"
#include "common/result.h"
#include "http/context.h"
#include "net/tls.h"
#include "net/unsent_limit.h"

namespace qirova::net {

struct ServerOptions {
  std::string address = ":8080";  // "host:port", ":port" (every address) or "[::1]:port"
  // 0: one per CPU the process may run on (usable_cpus).
  size_t io_threads = 0;
  // Largest request body held in memory unless the route declares its own limit.
  uint64_t body_limit = http::kDefaultBodyLimit;
  // The route's declared body limit for a method and decoded path; unset: body_limit.
  // Asked on the I/O thread once the header is in, before any body byte is read.
  std::function<uint64_t(std::string_view method, std::string_view path)> body_limit_for{};
  // The route's whole body rule (limit and mode, Router::body_spec); when set it wins
  // over body_limit_for. A Streamed body is handed to the handler unread.
  std::function<http::BodySpec(std::string_view method, std::string_view path)> body_spec_for{};
  // A streamed body that delivers no byte for this long fails the handler's read.
  std::chrono::milliseconds body_stall_timeout{60000};
  // Bytes that all bodies in flight may hold together. A request that would pass it
  // waits up to body_budget_wait for room, then gets 503.
  uint64_t body_budget = uint64_t(256) << 20;
  std::chrono::milliseconds body_budget_wait{1000};
  uint32_t header_limit = 64 * 1024;
  // From the first byte of a request to the end of its header.
  std::chrono::milliseconds header_timeout{30000};
  // An answer the client takes nothing of for this long ends the connection.
  std::chrono::milliseconds body_timeout{30000};
  // Request bodies, while the server waits for their bytes: fewer than body_min_bytes
  // within the last body_rate_window ends the request with 408 and the connection (checked
  // every third of the window). A body of a route with the default limit or less must be
  // in within body_total_timeout.
  std::chrono::milliseconds body_rate_window{30000};
  uint64_t body_min_bytes = 1024;
  std::chrono::milliseconds body_total_timeout{60000};
  // Once at least trim_min_bytes of request bodies and file answers went by since the last
  // time, or the heaps' free memory grew by as much (whatever freed it: connections, gateway
  // sessions, a backup), the allocator's free memory goes back to the system: when they
  // stopped ending for trim_after, and at the latest trim_latest after the burst was first
  // seen, whatever ordinary traffic goes on meanwhile (trim_after 0: never). They are freed on
  // many threads, each with its own heap, which otherwise keeps the pages. The trimmer looks
  // at every heap of the process: one server of a process is enough to trim (the others set
  // trim_after 0). The burst is looked for every trim_after, so a trim
  // follows its end within trim_after + trim_latest, and comes at most once per trim_latest
  // while bursts keep coming.
  std::chrono::milliseconds trim_after{2000};
  std::chrono::milliseconds trim_latest{4000};
  uint64_t trim_min_bytes = uint64_t(4) << 20;
  // Memory that all HTTP/1.1 file answers written from buffers (TLS, or no sendfile) may hold.
  // Past it an answer waits up to file_memory_wait for memory, then gets 503 with Retry-After.
  uint64_t file_memory = uint64_t(64) << 20;
  std::chrono::milliseconds file_memory_wait{2000};
  // What a connection may leave in the kernel not yet sent at first (TCP_NOTSENT_LOWAT, set at
  // its accept; it grows for a peer that keeps up: net/unsent_limit.h). 0: the kernel's default,
  // no bound, and a reader that stops keeping up pins its whole send buffer (about 1 MB, up to
  // 4 MiB) of the memory all the host's TCP shares.
  size_t unsent_limit = kUnsentStart;
  // The part of file_memory kept for answers to addresses that hold few pieces of it
  // (kFewPieces): readers of a few addresses can't take it all from everyone else.
  uint64_t file_memory_reserve = uint64_t(8) << 20;
  // The per-address caps and shares below count one client: an IPv4 address, or an IPv6 /64 (a
  // host may hold a whole /64). Never a wider prefix: the users of one office's /24 are distinct
  // clients, each with its own share. Their records name the addresses they refused, with counts.
  // Connections of one client address that are inside a request: reading its head or its
  // body (from the accept to the end of the first request's body, then from the first byte
  // of each later head to the end of its body), and HTTP/2 streams whose body is still
  // arriving. One more is answered 503 with Retry-After when its head can be read within
  // refused_head_wait (a TLS connection refused at its accept is closed: no request can be
  // read without a handshake). A client sends its head as soon as it connects, but on a busy
  // machine that can take longer than a quarter of a second. The address is the peer's, or,
  // for a peer that is_trusted_proxy accepts, client_address of the request once its header
  // is in.
  size_t max_unfinished_per_client = 64;
  std::chrono::milliseconds refused_head_wait{1000};
  std::chrono::seconds refused_retry_after{5};
  // One client address's share of what slow clients hold (0: no share): open TLS connections,
  // about 90 KiB each (of the peer; a trusted proxy's by the client its first request carries,
  // as it carries many: such a connection that picks HTTP/2 is not counted), and the file
  // memory (file_memory) of its answers, counted by the request's client address. Beyond them a request is answered 503 with refused_retry_after (a TLS connection
  // over its share after its handshake, like one over max_unfinished_per_client; one that
  // picks HTTP/2 is closed then), so one address holds a bounded part of the memory and the
  // other clients are served.
  size_t max_tls_per_client = 1024;
  uint64_t file_memory_per_client = uint64_t(32) << 20;  // half of file_memory
  // TLS connections in their handshake at once, across the server (0: no cap), about 45 KiB
  // each while the handshake waits for the client; a connection takes its place when it is set
  // up, its first byte in (until then it waits among the first-byte waits below). At the cap the handshake whose client has kept it waiting the longest (no byte
  // from it for the longest time) gives way, whoever it belongs to (Handshakes); with every
  // place waiting on the server instead, the newcomer is closed. So a crowd of handshakes that
  // stall holds a bounded amount of memory and CPU, and handshakes that progress (a fast link,
  // a slow one, a NAT) are served beside it; one "[security]" line per 10 s names the addresses
  // of those dropped, with counts.
  size_t max_handshakes = 1024;
  // A TLS connection that has sent nothing holds no handshake place, only its socket (under
  // 1 KiB here): it is closed when its first byte has not come within first_byte_timeout, and
  // at most max_first_byte_waits wait at once (0: no cap; counting also those whose first byte
  // came, queued to be set up), the busiest network's (IPv4 /24, IPv6
  // /64: FirstByteWaits) oldest giving way at the cap, a newcomer of that network itself closed
  // at once. So bare connects, however many, never push out a handshake whose first byte is in:
  // they are the first to go. A client whose first byte is still on its way waits among them,
  // alone in its network (networks as busy give way oldest first): it is evicted at the latest
  // once max_first_byte_waits connects, each from a network holding no more places than its
  // own, arrive while it waits.
  std::chrono::milliseconds first_byte_timeout{5000};
  size_t max_first_byte_waits = 4096;
  std::function<bool(std::string_view peer)> is_trusted_proxy{};
  std::function<std::string(const http::Request&)> client_address{};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{120000};
  // HTTP/1.1 over TLS: a connection keeps the library's record buffers from a request's
  // first byte until it has waited this long for the next one (taking them again for every
  // request cost the allocator's large-block paths), then gives them back.
  std::chrono::milliseconds tls_buffers_idle{1000};
  // HTTP/2: a stream whose answer waits on a closed flow-control window this long is reset.
  std::chrono::milliseconds h2_stall_limit{30000};
  // accept() failing for want of descriptors or memory: wait this long, doubling up
  // to the maximum, and log one summary per interval rather than one line per failure.
  std::chrono::milliseconds accept_backoff_min{5};
  std::chrono::milliseconds accept_backoff_max{1000};
  // Asked on the I/O thread for each request: true runs the handler right there
  // (Router::runs_inline: requests whose chain provably never blocks, which it may note
  // in the context); otherwise the pool.
  std::function<bool(http::Ctx&)> run_inline{};
  // Set: the listener speaks TLS with these settings (requests carry Request::tls).
  std::shared_ptr<TlsContext> tls{};
};

// The CPUs this process may run on (its affinity mask), at least 1.
size_t usable_cpus();

// At start: raises the soft limit of open descriptors to the hard one and logs both.
void raise_descriptor_limit();

// Routes one request (the router's serve); runs on a pool thread.
using Handler = std::function<void(http::Ctx&)>;

class HttpServer {
 public:
  HttpServer(ServerOptions opts, Handler handler, WorkerPool& pool);
  ~HttpServer();  // stops and joins whatever still runs
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens (an occupied port fails here, with the system's text and the
  // code kErrAddressInUse).
  Status listen();
  // The bound address, "127.0.0.1:43125" or "[::]:8080"; valid after listen().
  std::string bound_address() const;
  // How often this server's trimmer has given free memory back (ServerOptions::trim_after).
  uint64_t memory_trims() const;
  // Starts the I/O threads alone, ahead of start(): the threads of a listener bound early are
  // running when its first connection is taken. Nothing is accepted before start().
  void start_threads();
  // Starts the I/O threads (unless start_threads() did) and accepting; connections that waited
  // in the listener's backlog are served from here on.
  void start();
  // Stops accepting, closes idle connections, lets running requests finish and waits
  // for them until the deadline; then closes whatever is left. Fails when the deadline
  // forced connections closed.
  Status shutdown(std::chrono::steady_clock::time_point deadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qirova::net
