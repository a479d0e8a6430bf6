#pragma once
// Inside server/net only: HTTP/2 on a TLS connection whose ALPN chose "h2".
#include <memory>
#include <string>

#include "net/server_internal.h"

namespace qirova::net {

// Takes the connection over; `peer_key` is peer_ip's client key (client_key); `pending` holds bytes read after the handshake, `unfinished`
// the connection's place under the per-address cap until its first answer, `tls_share` its
// place in its address's share of TLS connections while it is open.
void start_h2(TlsStream stream, std::shared_ptr<HttpServer::Impl> srv, std::shared_ptr<SslContext> ssl,
              std::string peer_ip, std::string peer_key, uint16_t peer_port, beast::flat_buffer pending,
              UnfinishedSlot unfinished, UnfinishedSlot tls_share);

}  // namespace qirova::net
