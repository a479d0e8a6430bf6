#pragma once
// Accounts on a running test server, made the way a browser makes them: register,
// then sign the current legal documents. Each account talks from its own address
// (X-Forwarded-For from loopback, a trusted proxy) so per-address limits stay apart.
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testutil/http_client.h"
#include "testutil/test_server.h"
#include "testutil/wait.h"
#include "testutil/ws_client.h"

namespace qirova::testutil {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Account {
  std::string id, token, ip;
};

// JSON request headers from a client address, with a bearer token when given.
HeaderList client_headers(const std::string& ip, const std::string& token = "");
// The response body as JSON; null when it does not parse.
boost::json::value json_body(const HttpResponse& r);
// The string member `key` of `o`, or "" when it is missing or not a string.
std::string text_field(const boost::json::object& o, std::string_view key);
// Registers and signs the legal documents; gtest failures are recorded on the way.
// The token is empty when registration failed.
Account sign_up(const TestServer& srv, const std::string& name, const std::string& ip,
                const std::string& password = "secret123");
// Any method on the server as the account; a transport failure records a gtest failure.
HttpResponse call_as(const TestServer& srv, const std::string& method, const std::string& path, const Account& who,
                     std::optional<std::string> body = std::nullopt);

// A gateway session of the token's account, past HELLO and READY; null (with a gtest
// failure) when it does not get there.
std::unique_ptr<WsClient> open_session(const TestServer& srv, const std::string& token);
// Reads until the server closes the session; the close code (0 when none came in time).
int wait_close_code(WsClient& c, std::chrono::milliseconds timeout = kPatience);

}  // namespace qirova::testutil
