#pragma once
// The request/response types every handler and middleware sees. No Beast here:
// the network layer (server/net) fills a Request and writes a Response.
#include <any>
#include <array>
#include <cstdint>
#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/body.h"

namespace qirova::log {
class RepeatLog;
}

namespace qirova::http {

// Case-insensitive header list that keeps insertion order.
class Headers {
 public:
  std::optional<std::string_view> get(std::string_view name) const;  // first value
  std::string_view get_or(std::string_view name, std::string_view def = {}) const;
  std::vector<std::string_view> all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  void set(std::string_view name, std::string_view value);  // replaces every earlier value
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  std::string method;      // "GET", ...
  std::string target;      // raw request target: path plus "?query"
  std::string path;        // percent-decoded path, no query
  std::string raw_path;    // path as sent
  std::string raw_query;   // text after '?', undecoded
  std::string host;        // Host header
  Headers headers;
  std::string body;
  // Set instead of body on a streamed route (BodySpec::Mode::Streamed).
  std::shared_ptr<BodyStream> body_stream;
  // A OverflowToHandler route whose body passed its limit (body left empty).
  bool body_overflow = false;
  std::string peer_ip;     // the connection's peer address
  uint16_t peer_port = 0;
  bool tls = false;
  std::string proto = "HTTP/1.1";  // "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0", for logging

  // Decoded query parameter (first occurrence).
  std::optional<std::string> query(std::string_view name) const;
};

// Asks the network layer to take the connection over once this response has been
// written (the WebSocket upgrade). The gateway derives its own type; server/net
// recognises it and hands the socket to it instead of reading the next request.
struct ConnectionUpgrade {
  virtual ~ConnectionUpgrade() = default;
};

// One slice of Response::file_path, sent after its own prefix text.
struct FilePart {
  std::string prefix;
  uint64_t offset = 0, length = 0;
};

struct Response {
  int status = 0;  // 0 = nothing written yet
  Headers headers;
  std::string body;
  // When set, the network layer streams this file as the body (after headers):
  // file_length bytes from file_offset, or the rest of the file when unset.
  std::string file_path;
  uint64_t file_offset = 0;
  std::optional<uint64_t> file_length;
  // When set (with file_path), the body is each part's prefix and slice in turn,
  // then `body` as a trailer (a multipart/byteranges answer).
  std::vector<FilePart> file_parts;
  // When set, the body comes from this source, piece by piece, after the header
  // (chunked on HTTP/1.1 unless source_length is known). HEAD drops it unread.
  std::shared_ptr<BodySource> source;
  // The exact byte count the source produces, when known in advance.
  std::optional<uint64_t> source_length;
  std::shared_ptr<ConnectionUpgrade> upgrade;
  bool written() const { return status != 0; }
};

// Values that middleware attaches to a request for later handlers.
struct TokenIssuedAt {
  int64_t unix_ms = 0;
  bool has_ms = false;  // the token carried millisecond precision
};

class Ctx;
using HandlerFn = std::function<void(Ctx&)>;

// A route's links in the order they run: the runs it shares with other routes (the
// router's global middleware, then its group's, each as it stood when the route was
// registered), then its own middleware and handler. Routes share one copy of each
// shared link rather than each copying the functors. A shared run never changes once
// a chain holds it (append gives its owner a new one), so pointers into it stay valid.
class Chain {
 public:
  using Links = std::vector<HandlerFn>;
  static constexpr size_t kShared = 2;  // global, group
  static constexpr size_t kRuns = kShared + 1;

  Chain() = default;
  Chain(std::array<std::shared_ptr<const Links>, kShared> shared, Links own)
      : shared_(std::move(shared)), own_(std::move(own)) {}

  std::span<const HandlerFn> run(size_t i) const {
    if (i == kShared) return own_;
    return shared_[i] ? std::span<const HandlerFn>(*shared_[i]) : std::span<const HandlerFn>();
  }
  const Links& own() const { return own_; }

  // Appends a link to a run that chains may share: in place while its owner alone holds
  // it, else into a new run, so the chains made before keep theirs.
  static void append(std::shared_ptr<Links>& run, HandlerFn link);

 private:
  std::array<std::shared_ptr<const Links>, kShared> shared_;
  Links own_;
};

class Ctx {
 public:
  Request req;
  Response res;

  std::string client_ip;   // router's client address (trusted proxies applied), canonical
  bool client_is_trusted_proxy = false;  // the client address is itself a trusted proxy
  std::string request_id;  // 8 lower-case hex characters
  std::string logged_url;  // redacted URL as the access log recorded it on entry
  std::string route;       // matched route pattern ("/api/channels/:id"), empty when unmatched
  bool on_io_thread = false;  // an inline route (Router::runs_inline): nothing in the chain may block
  std::vector<std::pair<std::string, std::string>> params;

  // Set by the authentication middleware.
  std::string user_id;
  std::optional<TokenIssuedAt> token_issued_at;

  // Set by the network layer for requests run on the worker pool: true once the
  // client has closed its side of the connection (polled, never blocks).
  std::function<bool()> client_gone;
  // Set by the network layer: its server's "request connection broke" record, where a
  // handler's write to a client gone is counted too (one spell, one count for both).
  log::RepeatLog* broken_log = nullptr;

  // Free-form per-request values for areas that need more.
  std::unordered_map<std::string, std::any> values;

  std::string_view param(std::string_view name) const;
  std::optional<std::string> query(std::string_view name) const { return req.query(name); }

  // Middleware chain control (the handler is the chain's last link).
  void next();
  void abort() { aborted_ = true; }
  // Ends the chain with a status and no body (refusals in middleware).
  void abort_with_status(int status) { status_only(status); abort(); }
  bool aborted() const { return aborted_; }

  // Response helpers. JSON bodies get "application/json; charset=utf-8".
  void json(int status, const boost::json::value& body);
  void json_raw(int status, std::string body);
  // {"error":{"code":...,"message":...,"details":{...}}}
  void error(int status, std::string_view code, std::string_view message,
             const boost::json::object& details = {});
  void status_only(int status);  // no body
  void text(int status, std::string_view content_type, std::string body);
  // A body produced while it is sent (BodySource); the handler returns right away.
  void stream(int status, std::string_view content_type, std::shared_ptr<BodySource> source);
  void redirect(int status, std::string_view location);

  // Parses the body as JSON; nullopt on malformed input.
  std::optional<boost::json::value> body_json() const;

  // Used by the router; a plain list of links runs as a chain of its own.
  void set_chain(const Chain* chain) {
    chain_ = chain;
    run_ = 0;
    start_run(chain ? chain->run(0) : std::span<const HandlerFn>());
  }
  void set_chain(const std::vector<HandlerFn>* links) {
    chain_ = nullptr;
    run_ = 0;
    start_run(links ? std::span<const HandlerFn>(*links) : std::span<const HandlerFn>());
  }

 private:
  friend class Router;
  void start_run(std::span<const HandlerFn> run) {
    link_ = run.data();
    end_ = run.data() + run.size();
  }
  const Chain* chain_ = nullptr;  // null while a plain list of links runs
  size_t run_ = 0;                // the run of chain_ that link_ walks
  const HandlerFn* link_ = nullptr;
  const HandlerFn* end_ = nullptr;
  bool aborted_ = false;
  // What Router::runs_inline found, so Router::serve of the same request neither looks
  // the route up nor works out the client address again.
  const Chain* routed_ = nullptr;
  bool client_known_ = false;
};

}  // namespace qirova::http
