/*
 * Runs the lifecycle of one relay: finds the IPv4 address to relay from, builds the relay on it,
 * and on a failed DNS look-up leaves a background task to retry. State lives under mu_, and
 * methods ending in _locked expect the caller to hold it; only the DNS look-up of a start lets it
 * go, and a generation number then tells whether the result still counts. Background threads are
 * stopped through stop sources kept in optionals, whose presence doubles as the "retrying" state.
 * A shared slot carries the current relay's control to handles, so those keep working across
 * restarts.
 */
#include "turn/server.h"

#include <netdb.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "common/log.h"
#include "turn/client.h"
#include "outbound/dial_guard.h"

namespace qirova::turn {
namespace json = boost::json;
using std::chrono::milliseconds;

namespace {

json::value text(std::string_view s) { return json::string(s); }
// Whole seconds, rounded down: 1500 ms is logged as 1.
int64_t secs(milliseconds d) { return int64_t(d.count() / 1000); }

// Sleeps for `d` and returns true, or returns false as soon as a stop is requested. The predicate
// is constantly false, so a spurious wake-up goes back to sleep; nobody else can notify this local
// condition variable.
bool default_wait(milliseconds d, std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, st, d, [] { return false; });
  return !st.stop_requested();
}

void register_self_relay(const rtc::Address& ip) {
  outbound::SetKnownSelfAddrs("turn-relay", {ip.ip_string()});
}

}  // namespace

// The first usable address in list order, or nullopt. Entries that do not parse and real IPv6
// addresses are passed over. An IPv4-mapped IPv6 address counts as IPv4: ten zero bytes, two of
// 0xff and then 1, 2, 3, 4 gives the IPv4 bytes 1, 2, 3, 4.
std::optional<rtc::Address> FirstIPv4(const std::vector<std::string>& addrs) {
  for (const auto& s : addrs) {
    rtc::Address a;
    if (!rtc::Address::parse_ip(s, a)) continue;
    if (!a.v6) return a;
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.ip.data(), mapped, 12) == 0) {
      rtc::Address v4;
      std::memcpy(v4.ip.data(), a.ip.data() + 12, 4);
      return v4;
    }
  }
  return std::nullopt;
}

// Uses the asynchronous glibc resolver because plain getaddrinfo takes no deadline. The request
// points at `name`, `hints` and `req` on this stack, so the function must not return while the
// look-up is still running.
Result<std::vector<std::string>> SystemLookupHost(std::string_view host, milliseconds deadline) {
  std::string name(host);
  addrinfo hints{};
  // One socket type, so that an address is not listed once for each of stream, datagram and raw.
  hints.ai_socktype = SOCK_DGRAM;
  gaicb req{};
  req.ar_name = name.c_str();
  req.ar_request = &hints;
  gaicb* list[1] = {&req};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) return fail(gai_strerror(rc));
  // 1500 ms becomes 1 s and 500,000,000 ns; tv_nsec has to stay below one second.
  timespec ts{time_t(deadline.count() / 1000), long(deadline.count() % 1000) * 1000000L};
  const gaicb* wait_list[1] = {&req};
  int rc = gai_suspend(wait_list, 1, &ts);
  // EAI_AGAIN is the deadline passing and EAI_INTR a signal; both end the look-up and are reported
  // as a time-out.
  if (rc == EAI_AGAIN || rc == EAI_INTR || gai_error(&req) == EAI_INPROGRESS) {
    if (gai_cancel(&req) != EAI_CANCELED) {
      // Not cancellable any more: it ends shortly; wait for it so no look-up outlives us.
      gai_suspend(wait_list, 1, nullptr);
    }
    // The look-up may have finished between the time-out and the cancel, and its list would then
    // leak.
    if (req.ar_result) freeaddrinfo(req.ar_result);
    return fail("lookup " + name + ": i/o timeout");
  }
  if (int e = gai_error(&req); e != 0) return fail("lookup " + name + ": " + gai_strerror(e));
  std::vector<std::string> out;
  for (addrinfo* a = req.ar_result; a; a = a->ai_next) {
    rtc::Address addr;
    if (a->ai_family == AF_INET) {
      std::memcpy(addr.ip.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      addr.v6 = true;
      std::memcpy(addr.ip.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(addr.ip_string());
  }
  freeaddrinfo(req.ar_result);
  return out;
}

// The returned function owns `env` and asks allowed_peers() on each build, so a restart picks up
// the peers of that moment. An unset user_ok accepts every user part.
BuildFn StandardBuild(RelayEnv env) {
  return [env = std::move(env)](const BuildArgs& a) -> Result<Built> {
    RelayOptions o;
    o.port = a.port;
    o.relay_ip = a.relay_ip;
    o.secret = a.secret;
    o.realm = a.realm;
    if (env.allowed_peers) o.allowed_peers = env.allowed_peers();
    // The relay's own address is this host's configured one (turn_public_ip, or turn_hostname's
    // address), which the media port announces too: the media port there is a peer as well.
    std::vector<rtc::Address> at_relay_ip;
    // Each peer's port is repeated at the relay IP, without duplicates: two peers on port 5000 add
    // a single entry, the relay IP with port 5000. New entries are gathered in a second vector
    // because growing allowed_peers inside this loop would invalidate its iterators.
    for (const auto& p : o.allowed_peers) {
      rtc::Address own = a.relay_ip;
      own.port = p.port;
      if (std::find(o.allowed_peers.begin(), o.allowed_peers.end(), own) == o.allowed_peers.end() &&
          std::find(at_relay_ip.begin(), at_relay_ip.end(), own) == at_relay_ip.end())
        at_relay_ip.push_back(own);
    }
    o.allowed_peers.insert(o.allowed_peers.end(), at_relay_ip.begin(), at_relay_ip.end());
    // The self-test's own user part needs no account.
    o.user_ok = [ok = env.user_ok](std::string_view user) { return user == "diag" || !ok || ok(user); };
    o.limits = env.limits;
    auto r = Relay::open(std::move(o));
    if (!r) return std::unexpected(r.error());
    Built b;
    // Read before the move below, which leaves *r empty.
    b.tcp = (*r)->tcp_enabled();
    b.server = std::move(*r);
    return b;
  };
}

// Does nothing for a handle without a slot or while no relay runs. The control is loaded once, so
// the check and the call see the same one even if a restart swaps it in between. No server lock is
// taken.
void RelayHandle::end_user(std::string user_part) const {
  if (auto c = slot_ ? slot_->control.load() : nullptr) c->end_user(std::move(user_part));
}

void RelayHandle::release_relayed(std::vector<rtc::Address> sources) const {
  if (auto c = slot_ ? slot_->control.load() : nullptr) c->release_relayed(std::move(sources));
}

// Keeps server_ and the slot in step, so change server_ through here. The old relay is destroyed
// before the slot is updated; a handle used in that gap reaches the old control, which may be
// called after its relay is gone.
void TURNServer::set_server_locked(std::unique_ptr<Relay> server) {
  server_ = std::move(server);
  handle_.slot_->control.store(server_ ? server_->control() : nullptr);
}

// The slot is created once and kept for the server's life; restarts change only its content. Seams
// left unset get the real implementations.
TURNServer::TURNServer(TURNServerSeams seams) : seams_(std::move(seams)) {
  handle_.slot_ = std::make_shared<RelayHandle::Slot>();
  if (!seams_.lookup_host) seams_.lookup_host = SystemLookupHost;
  if (!seams_.wait) seams_.wait = default_wait;
  if (!seams_.build) seams_.build = StandardBuild({});
}

TURNServer::~TURNServer() {
  (void)Stop();
  // The threads are joined outside tasks_mu_: a task calling spawn() would otherwise wait for the
  // lock while this waits for the task.
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins; every task was cancelled by the stop
}

// Runs `task` on its own thread. The thread ignores the jthread's own stop request and obeys only
// `token`, so its source must be stopped before the Task is destroyed, or the join blocks for as
// long as the task runs.
void TURNServer::spawn(std::function<void(std::stop_token)> task, std::stop_token token) {
  std::lock_guard lock(tasks_mu_);
  // Keeps finished threads from piling up. A task that calls spawn() itself is not joined here, as
  // its flag is set only after it returns.
  std::erase_if(tasks_, [](Task& t) { return t.done->load(); });  // those threads are ending: quick joins
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{done, std::jthread([task = std::move(task), token, done] {
                          task(token);
                          done->store(true);
                        })});
}

Status TURNServer::StartWithRetry(uint16_t port, std::string public_ip, std::string hostname, std::string secret) {
  std::unique_lock lock(mu_);
  return start_with_retry_locked(lock, port, public_ip, hostname, secret);
}

// A failed close is only logged: stop_locked() has cleared running_ and any pending retry by then,
// so the start can go ahead.
Status TURNServer::Restart(uint16_t port, std::string public_ip, std::string hostname, std::string secret) {
  std::unique_lock lock(mu_);
  if (auto st = stop_locked(); !st)
    log::warn("[turn] error stopping TURN server during restart", {{"error", text(st.error().message)}});
  return start_with_retry_locked(lock, port, public_ip, hostname, secret);
}

Status TURNServer::Stop() {
  std::unique_lock lock(mu_);
  return stop_locked();
}

TURNStatus TURNServer::CurrentStatus() const {
  std::shared_lock lock(mu_);
  return TURNStatus{running_, retry_cancel_.has_value(), retry_reason_, last_error_, retry_attempts_};
}
bool TURNServer::IsRunning() const {
  std::shared_lock lock(mu_);
  return running_;
}
std::string TURNServer::RelayAddress() const {
  std::shared_lock lock(mu_);
  return public_ip_;
}
uint16_t TURNServer::Port() const {
  std::shared_lock lock(mu_);
  return port_;
}
std::string TURNServer::Hostname() const {
  std::shared_lock lock(mu_);
  return hostname_;
}
bool TURNServer::TCPEnabled() const {
  std::shared_lock lock(mu_);
  return tcp_enabled_;
}
// The pointer leads into the current relay and the lock is gone on return, so it must not be used
// after the next stop or restart. Null when there is no relay.
const RelayCounters* TURNServer::Counters() const {
  std::shared_lock lock(mu_);
  return server_ ? &server_->counters() : nullptr;
}

Result<Credentials> TURNServer::GenerateCredentials(std::chrono::seconds lifetime, std::string_view user_part) const {
  std::string secret;
  {
    std::shared_lock lock(mu_);
    secret = secret_;
  }
  return MakeCredentials(secret, lifetime, user_part, unix_now());
}

// Makes a real allocation over loopback UDP. The state is copied and mu_ released first, since
// GenerateCredentials() locks it again and the network exchange may take a while.
std::pair<bool, std::string> TURNServer::Diagnose() const {
  uint16_t port;
  bool running;
  {
    std::shared_lock lock(mu_);
    port = port_;
    running = running_;
  }
  if (!running) return {false, "TURN server is not running"};
  auto creds = GenerateCredentials(std::chrono::seconds(300), "diag");
  if (!creds) return {false, "Failed to generate test credentials: " + creds.error().message};
  rtc::Address server;
  server.ip = {127, 0, 0, 1};
  server.port = port;
  auto c = Client::open(server, false);
  if (!c) return {false, "Failed to create UDP socket: " + c.error().message};
  (*c)->set_credentials(creds->username, creds->password);
  auto relayed = (*c)->allocate();
  if (!relayed) return {false, "TURN allocation failed: " + relayed.error().message};
  (void)(*c)->refresh(0);  // gives the relayed port back
  const std::string p = std::to_string(port);
  return {true, "TURN allocation successful (port " + p +
                    "). Note: this is an internal self-test (localhost). It does NOT verify that UDP port " + p +
                    " is reachable from the internet."};
}

// Only the missing secret is recorded in last_error_; a refusal because of a running or retrying
// server leaves the status as it was.
Status TURNServer::precheck_locked(const std::string& secret) {
  if (running_) return fail("TURN server is already running");
  if (retry_cancel_) return fail("TURN start is already retrying in the background");
  if (secret.empty()) {
    last_error_ = "shared secret is required";
    return fail(last_error_);
  }
  return {};
}

// Apart from ending the previous DNS refresh and registering the address, nothing changes until
// the build has succeeded, so a failure leaves running_, secret_ and the addresses alone.
Status TURNServer::start_with_ip_locked(uint16_t port, const rtc::Address& ip, const std::string& hostname,
                                        const std::string& secret) {
  if (stop_dns_) {
    stop_dns_->request_stop();
    stop_dns_.reset();
  }
  register_self_relay(ip);
  auto built = seams_.build(BuildArgs{port, ip, secret, realm_});
  if (!built) return std::unexpected(built.error());
  set_server_locked(std::move(built->server));
  tcp_enabled_ = built->tcp;
  running_ = true;
  secret_ = secret;
  public_ip_ = ip.ip_string();
  hostname_ = hostname;
  port_ = port;
  last_error_.clear();
  retry_attempts_ = 0;
  if (!hostname.empty()) {
    stop_dns_.emplace();
    // Copies of a stop_source share one state, so stopping stop_dns_ reaches the thread even after
    // the optional is reset.
    std::stop_source src = *stop_dns_;
    spawn([this, hostname, src](std::stop_token) { dns_refresh_loop(hostname, src.get_token()); }, src.get_token());
  }
  log::info("[turn] Built-in TURN server started",
            {{"port", int64_t(port)}, {"relay", text(public_ip_)}, {"tcp", tcp_enabled_}});
  return {};
}

// Success does not mean that the relay runs: it is also returned when a retry is already pending,
// when the start was overtaken during the look-up, and when DNS failed and a retry was begun.
// CurrentStatus() tells these apart.
Status TURNServer::start_with_retry_locked(std::unique_lock<std::shared_mutex>& lock, uint16_t port,
                                           const std::string& public_ip, const std::string& hostname,
                                           const std::string& secret) {
  if (retry_cancel_) {
    log::info("[turn] start requested while a background start retry is in progress; ignoring (the pending retry "
              "keeps its original settings)",
              {{"requested_port", int64_t(port)}, {"requested_hostname", text(hostname)}});
    return {};
  }
  if (auto st = precheck_locked(secret); !st) return st;
  Resolved r = resolve_for_start_locked(lock, public_ip, hostname);
  if (!r.valid) {
    log::info("[turn] start abandoned: TURN was stopped or started again while resolving the relay IP",
              {{"hostname", text(hostname)}});
    return {};
  }
  // Settings that waiting cannot mend fail at once: a bad or IPv6 public IP, or neither IP nor
  // hostname. A failed look-up, or a hostname without IPv4, goes on to the retry below.
  if (!r.ok && (!public_ip.empty() || !r.dns_error)) {
    last_error_ = r.error.message;
    retry_attempts_ = 0;
    return fail("cannot determine relay IP: " + r.error.message);
  }
  if (!r.ok) {
    last_error_ = r.error.message;
    log::warn("[turn] cannot resolve relay IP; will keep retrying in the background",
              {{"hostname", text(hostname)}, {"attempt", 1}, {"next_in", secs(seams_.timings.retry_initial)},
               {"error", text(r.error.message)}});
    begin_retry_locked("dns", 1, port, hostname, secret, false);
    return {};
  }
  // A relay that cannot be built is reported to the caller, not retried.
  if (auto st = start_with_ip_locked(port, r.ip, hostname, secret); !st) {
    last_error_ = st.error().message;
    retry_attempts_ = 0;
    return st;
  }
  return {};
}

// Call only with retry_cancel_ empty: replacing a live source without stopping it would leave its
// loop beyond the reach of stop_locked().
void TURNServer::begin_retry_locked(const std::string& reason, int attempts, uint16_t port,
                                    const std::string& hostname, const std::string& secret, bool after_rebuild) {
  retry_cancel_.emplace();
  retry_reason_ = reason;
  retry_attempts_ = attempts;
  std::stop_source src = *retry_cancel_;
  spawn([this, port, hostname, secret, after_rebuild, src](std::stop_token) {
    retry_loop(src.get_token(), port, hostname, secret, after_rebuild);
  }, src.get_token());
}

// Changes no member, so it can run without mu_. A public IP takes precedence and the hostname is
// then not looked up. dns_error is set before the look-up and cleared on success, which marks the
// failures worth retrying.
TURNServer::Resolved TURNServer::resolve_relay_ip(const std::string& public_ip, const std::string& hostname) const {
  Resolved r;
  if (!public_ip.empty()) {
    rtc::Address a;
    if (!rtc::Address::parse_ip(public_ip, a)) {
      r.error = Error{"", "invalid public IP: " + public_ip};
      return r;
    }
    auto v4 = FirstIPv4({public_ip});
    if (!v4) {
      r.error = Error{"", "relay public IP must be IPv4, got " + public_ip +
                              " (the relay/SFU media path is IPv4-only)"};
      return r;
    }
    r.ip = *v4;
    r.ok = true;
    return r;
  }
  if (hostname.empty()) {
    r.error = Error{"", "either public IP or hostname must be provided"};
    return r;
  }
  r.dns_error = true;
  auto found = seams_.lookup_host(hostname, seams_.timings.lookup_deadline);
  if (!found) {
    r.error = Error{"", "DNS lookup failed for " + hostname + ": " + found.error().message};
    return r;
  }
  auto v4 = FirstIPv4(*found);
  if (!v4) {
    r.error = Error{"", "no IPv4 address found for " + hostname + " (relay is IPv4-only)"};
    return r;
  }
  r.ip = *v4;
  r.ok = true;
  r.dns_error = false;
  return r;
}

// Releases mu_ during a DNS look-up so that status calls and Stop() are not held up. If gen_ goes
// from 4 to 5 here and a stop or another hostname start makes it 6 meanwhile, the result is no
// longer valid.
TURNServer::Resolved TURNServer::resolve_for_start_locked(std::unique_lock<std::shared_mutex>& lock,
                                                          const std::string& public_ip,
                                                          const std::string& hostname) {
  if (!public_ip.empty() || hostname.empty()) return resolve_relay_ip(public_ip, hostname);
  const uint64_t mine = ++gen_;
  lock.unlock();
  Resolved r = resolve_relay_ip(public_ip, hostname);
  lock.lock();
  // A start with a literal IP does not raise gen_; the other two checks catch it.
  r.valid = gen_ == mine && !running_ && !retry_cancel_;
  return r;
}

// Raises gen_ and cancels the background work even when nothing runs, so a start still waiting for
// DNS is abandoned too. Threads are told to stop but not joined, as the caller holds mu_. Address,
// port and secret keep their last values.
Status TURNServer::stop_locked() {
  ++gen_;
  if (stop_dns_) {
    stop_dns_->request_stop();
    stop_dns_.reset();
  }
  if (retry_cancel_) {
    retry_cancel_->request_stop();
    retry_cancel_.reset();
  }
  retry_attempts_ = 0;
  retry_reason_.clear();
  last_error_.clear();
  if (!running_) return {};
  // The status is kept while the rest is torn down: the server counts as stopped even if the close
  // failed.
  Status st = server_ ? server_->close() : Status{};
  set_server_locked(nullptr);
  running_ = false;
  log::info("[turn] Built-in TURN server stopped");
  return st;
}

// Unlike stop_locked(), leaves retry_attempts_, last_error_ and gen_ as they are.
void TURNServer::end_retry_locked() {
  if (retry_cancel_) {
    retry_cancel_->request_stop();
    retry_cancel_.reset();
  }
  retry_reason_.clear();
}

}  // namespace qirova::turn
