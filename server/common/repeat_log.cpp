#include "common/repeat_log.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/scheduler.h"

namespace qirova::log {

namespace {

// One timer thread for every RepeatLog that brings none: made at first use and never torn
// down, so a flush due at exit finds it still there (its callbacks hold only weak references).
Scheduler& repeat_timer() {
  static Scheduler* s = new Scheduler();
  return *s;
}

uint64_t repeat_hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

}  // namespace

std::string interval_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

struct RepeatLog::State : std::enable_shared_from_this<State> {
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Write write;
  Options opts;

  mutable std::mutex mu;  // the counts below
  bool logged = false;    // a record was written
  TimePoint logged_at{};
  uint64_t count = 0;  // held since the last record
  // One counted dimension (keys, addresses). Exact counts of the first kMaxCounted of an
  // interval; later newcomers count in the total and the distinct ones only (a record never
  // names a count it does not know).
  struct Tally {
    std::unordered_map<std::string, uint64_t, TextHash, std::equal_to<>> counted;
    std::unordered_set<uint64_t> distinct;  // hashes, up to kMaxDistinct

    void add(std::string_view k) {
      if (distinct.size() < kMaxDistinct) distinct.insert(repeat_hash(k));
      if (auto it = counted.find(k); it != counted.end()) ++it->second;
      else if (counted.size() < kMaxCounted) counted.emplace(std::string(k), 1);
    }
    // The `named` busiest, most first; and a fresh start.
    RepeatCounts take(size_t named) {
      RepeatCounts top(counted.begin(), counted.end());
      const size_t n = std::min(top.size(), named);
      std::partial_sort(top.begin(), top.begin() + ptrdiff_t(n), top.end(), [](const auto& a, const auto& b) {
        return a.second > b.second || (a.second == b.second && a.first < b.first);
      });
      top.resize(n);
      counted.clear();
      distinct.clear();
      return top;
    }
  };
  Tally keys, addresses;
  std::unordered_set<uint64_t> sources;  // hashes, up to kMaxDistinct
  std::map<std::string, uint64_t, std::less<>> kinds;

  std::mutex write_mu;  // held while `write` runs; closed under it
  bool closed = false;

  TimePoint now() const { return opts.clock ? opts.clock() : std::chrono::steady_clock::now(); }

  void tally(const Event& e) {
    ++count;
    if (!e.key.empty()) keys.add(e.key);
    if (!e.address.empty()) addresses.add(e.address);
    if (!e.source.empty() && sources.size() < kMaxDistinct) sources.insert(repeat_hash(e.source));
    if (!e.kind.empty()) {
      auto it = kinds.find(e.kind);
      if (it != kinds.end()) ++it->second;
      else if (kinds.size() < kMaxKinds) kinds.emplace(std::string(e.kind), 1);
      else ++kinds["other"];
    }
  }

  // Under mu: the held counts as one summary, and a fresh start.
  Summary take(TimePoint at) {
    Summary s;
    s.count = std::exchange(count, 0);
    s.keys = keys.distinct.size();
    s.addresses = addresses.distinct.size();
    s.sources = sources.size();
    s.every = opts.every;
    s.top = keys.take(opts.named);
    s.top_addresses = addresses.take(opts.named);
    s.kinds.assign(kinds.begin(), kinds.end());
    sources.clear();
    kinds.clear();
    logged = true;
    logged_at = at;
    return s;
  }

  void emit(const Summary& s) {
    std::lock_guard lk(write_mu);
    if (closed || !write) return;
    try {
      write(s);
    } catch (const std::exception&) {  // the record is lost, the counting goes on
    }
  }

  void schedule(std::chrono::milliseconds wait) {
    std::weak_ptr<State> self = weak_from_this();
    auto fn = [self] {
      if (auto s = self.lock()) s->flush();
    };
    wait = std::max(wait, std::chrono::milliseconds(1));
    if (opts.after) opts.after(wait, std::move(fn));
    else repeat_timer().after(wait, std::move(fn));
  }

  void flush() {
    std::unique_lock lk(mu);
    if (count == 0) return;
    const auto at = now();
    const auto due = logged_at + opts.every;
    if (at < due) {
      lk.unlock();
      schedule(std::chrono::ceil<std::chrono::milliseconds>(due - at));
      return;
    }
    Summary s = take(at);
    lk.unlock();
    emit(s);
  }

  // Every RepeatLog alive, for the stop's write_all_held. Never torn down: a log that lives in a
  // static may outlive any other static.
  struct Registry {
    std::mutex mu;
    std::unordered_set<State*> all;
  };
  static Registry& registry() {
    static Registry* r = new Registry();
    return *r;
  }

  void write_held() {
    std::unique_lock lk(mu);
    if (count == 0) return;
    Summary s = take(now());
    lk.unlock();
    emit(s);
  }
};

RepeatLog::RepeatLog(Write write, Options o) : state_(std::make_shared<State>()) {
  state_->write = std::move(write);
  state_->opts = std::move(o);
  std::lock_guard lk(State::registry().mu);
  State::registry().all.insert(state_.get());
}

RepeatLog::~RepeatLog() {
  {
    std::lock_guard lk(State::registry().mu);
    State::registry().all.erase(state_.get());
  }
  std::lock_guard lk(state_->write_mu);
  state_->closed = true;
}

void RepeatLog::write_held() { state_->write_held(); }

void RepeatLog::write_all_held() {
  // Held alive here, written outside the registry's lock (a write may log, and a log may be
  // made or destroyed meanwhile; one destroyed after this copy writes nothing more).
  std::vector<std::shared_ptr<State>> logs;
  {
    std::lock_guard lk(State::registry().mu);
    logs.reserve(State::registry().all.size());
    for (State* s : State::registry().all) logs.push_back(s->shared_from_this());
  }
  for (auto& s : logs) s->write_held();
}

void RepeatLog::add(const Event& e) {
  State& s = *state_;
  std::unique_lock lk(s.mu);
  const auto at = s.now();
  const bool quiet = !s.logged || at - s.logged_at >= s.opts.every;
  if (quiet && s.count == 0) {
    // The first of a spell: written at once, with its own fields.
    s.logged = true;
    s.logged_at = at;
    lk.unlock();
    Summary one;
    one.first = true;
    one.count = 1;
    one.keys = e.key.empty() ? 0 : 1;
    one.sources = e.source.empty() ? 0 : 1;
    if (!e.key.empty()) one.top.emplace_back(std::string(e.key), 1);
    one.addresses = e.address.empty() ? 0 : 1;
    if (!e.address.empty()) one.top_addresses.emplace_back(std::string(e.address), 1);
    if (!e.kind.empty()) one.kinds.emplace_back(std::string(e.kind), 1);
    one.every = s.opts.every;
    boost::json::object detail;
    if (e.detail) {
      detail = e.detail();
      one.detail = &detail;
    }
    s.emit(one);
    return;
  }
  s.tally(e);
  if (quiet) {
    // The interval passed before the timer came round: this one writes what is held.
    Summary held = s.take(at);
    lk.unlock();
    s.emit(held);
    return;
  }
  const bool first_held = s.count == 1;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(s.logged_at + s.opts.every - at);
  lk.unlock();
  if (first_held) s.schedule(wait);
}

void RepeatLog::flush() { state_->flush(); }

uint64_t RepeatLog::held() const {
  std::lock_guard lk(state_->mu);
  return state_->count;
}

boost::json::object RepeatLog::fields(const Shape& shape, const Summary& s) {
  boost::json::object o;
  if (s.detail)
    for (const auto& kv : *s.detail) o[kv.key()] = kv.value();
  if (!shape.key.empty() && !s.top.empty() && !o.contains(shape.key)) o[shape.key] = s.top.front().first;
  if (!shape.keys.empty()) {
    boost::json::object by;
    for (const auto& [k, n] : s.top) by[k] = n;
    o[shape.keys] = std::move(by);
  }
  if (!shape.address.empty() && !s.top_addresses.empty() && !o.contains(shape.address))
    o[shape.address] = s.top_addresses.front().first;
  if (!shape.addresses.empty()) {
    boost::json::object by;
    for (const auto& [k, n] : s.top_addresses) by[k] = n;
    o[shape.addresses] = std::move(by);
  }
  if (!shape.key_count.empty()) o[shape.key_count] = s.keys;
  if (!shape.address_count.empty()) o[shape.address_count] = s.addresses;
  if (!shape.count.empty()) o[shape.count] = s.count;
  if (!shape.sources.empty()) o[shape.sources] = s.sources;
  if (!shape.kinds.empty()) {
    boost::json::object by;
    for (const auto& [k, n] : s.kinds) by[k] = n;
    o[shape.kinds] = std::move(by);
  }
  o["window"] = interval_text(s.every);
  return o;
}

RepeatLog::Write RepeatLog::record(Shape shape, Extra extra) {
  return [shape = std::move(shape), extra = std::move(extra)](const Summary& s) {
    auto o = fields(shape, s);
    if (extra) extra(o);
    const std::string& msg = !s.first && !shape.later_msg.empty() ? shape.later_msg : shape.msg;
    log::record(shape.level, msg, o);
  };
}

}  // namespace qirova::log
