#include "ws/monitor.h"

#include <boost/json.hpp>

#include <algorithm>
#include <thread>

#include "ws/monitor_shard.h"
#include "ws/monitor_generation.h"

namespace qirova::ws {
namespace json = boost::json;

namespace {

// op and d of the common layout {"v":1,"op":"X","d":...} without decoding; the
// payload must still parse on its own, so nothing malformed is passed through.
bool fastSplit(std::string_view f, std::string_view& op, std::string_view& d) {
  constexpr std::string_view head = "{\"v\":1,\"op\":\"";
  if (!f.starts_with(head) || !f.ends_with('}')) return false;
  auto end = f.find('"', head.size());
  if (end == std::string_view::npos) return false;
  op = f.substr(head.size(), end - head.size());
  if (op.find('\\') != std::string_view::npos) return false;
  constexpr std::string_view mid = ",\"d\":";
  if (f.substr(end + 1, mid.size()) != mid) return false;
  d = f.substr(end + 1 + mid.size(), f.size() - (end + 1 + mid.size()) - 1);
  json::error_code ec;
  json::parse(json::string_view(d.data(), d.size()), ec);
  return !ec;
}

void putString(std::string& out, std::string_view s) { out += json::serialize(json::string(s)); }

}  // namespace

std::string MonitorEntryJSON(const MonitorEntry& e) {
  std::string_view raw = e.bytes ? std::string_view(*e.bytes) : std::string_view();
  std::string_view op, d;
  std::string op_buf, d_buf;
  if (!fastSplit(raw, op, d)) {
    auto env = ParseEnvelope(raw);
    if (env) {
      op_buf = env->op;
      d_buf = env->d;
    } else {
      d_buf = "null";
    }
    op = op_buf;
    d = d_buf;
  }
  static const MonitorIdentity kNobody;
  const MonitorIdentity& who = e.who ? *e.who : kNobody;
  std::string out;
  out.reserve(raw.size() + 160);
  out += "{\"ts\":";
  putString(out, time::format_rfc3339_nano(e.ts));
  out += e.in ? ",\"dir\":\"IN\",\"sid\":" : ",\"dir\":\"OUT\",\"sid\":";
  putString(out, who.sid);
  out += ",\"uid\":";
  putString(out, who.uid);
  out += ",\"uname\":";
  putString(out, who.uname);
  out += ",\"op\":";
  putString(out, op);
  out += ",\"d\":";
  out += d;
  out += ",\"size\":" + std::to_string(raw.size()) + "}";
  return out;
}

// A bounded ring in the manner of Vyukov's queue: each slot's turn says whether it
// is free for the producer of that lap or filled for the consumer.
bool MonitorQueue::offer(const MonitorEntry& e) {
  if (closed_.load(std::memory_order_relaxed)) return false;
  uint64_t pos = head_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& s = slots_[pos % kCapacity];
    uint64_t turn = s.turn.load(std::memory_order_acquire);
    const uint64_t want = (pos / kCapacity) * 2;  // even: free for this lap
    if (turn == want) {
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        s.e = e;
        s.turn.store(want + 1, std::memory_order_release);  // odd: filled
        // Only the offer that finds the consumer waiting pays for the exchange.
        if (waiting_.load(std::memory_order_acquire) && waiting_.exchange(false, std::memory_order_acq_rel) &&
            on_ready_)
          on_ready_();
        return true;
      }
    } else if (turn < want) {
      return false;  // the slot still holds an entry of the previous lap: full
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
}

void MonitorQueue::drain(std::vector<MonitorEntry>& out) {
  for (;;) {
    Slot& s = slots_[tail_ % kCapacity];
    const uint64_t filled = (tail_ / kCapacity) * 2 + 1;
    if (s.turn.load(std::memory_order_acquire) != filled) break;
    out.push_back(std::move(s.e));
    s.e = MonitorEntry{};
    s.turn.store(filled + 1, std::memory_order_release);  // free for the next lap
    ++tail_;
  }
  waiting_.store(true, std::memory_order_release);
  // An entry that landed between the last look and the flag: take it now.
  Slot& s = slots_[tail_ % kCapacity];
  if (s.turn.load(std::memory_order_acquire) == (tail_ / kCapacity) * 2 + 1 &&
      waiting_.exchange(false, std::memory_order_acq_rel))
    drain(out);
}

namespace {
std::atomic<uint64_t> g_monitor_ids{1};
}  // namespace

Monitor::Monitor()
    : id_(g_monitor_ids.fetch_add(1, std::memory_order_relaxed)),
      subs_(std::shared_ptr<const SubList>(std::make_shared<SubList>())) {
  // A monitor made where an earlier one lived must not match a thread's cached list.
  BumpMonitorListGeneration();
}

Monitor::~Monitor() = default;

void Monitor::releaseOlderThan(uint64_t cutoff) {
  std::unique_lock lk(shards_mu_, std::try_to_lock);
  if (!lk) return;
  for (const auto& sh : shards_) {
    std::unique_lock slk(sh->mu, std::try_to_lock);
    if (slk) sh->release_before(cutoff);
  }
}

uint64_t Monitor::cutoff(uint64_t end) {
  uint64_t floor = floor_.load(std::memory_order_relaxed);
  const uint64_t lap = end > kSize ? end - kSize : 0;
  if (held_bytes_.load(std::memory_order_relaxed) > kMaxBytes) {
    // The parts let go of what a raise cut only as their locks come free, and until then
    // every record still sees the old count: one raise per half of what it kept came in
    // since, or concurrent records would halve the ring again and again.
    uint64_t at = raised_at_.load(std::memory_order_relaxed);
    const uint64_t kept = at > std::max(floor, lap) ? at - std::max(floor, lap) : 0;
    if (end >= at + kept / 2 && raised_at_.compare_exchange_strong(at, end, std::memory_order_relaxed)) {
      // The newer half of what is kept stays (at least the newest entry).
      const uint64_t from = std::max(floor, lap);
      const uint64_t raised = end - std::max<uint64_t>((end - from) / 2, 1);
      while (raised > floor && !floor_.compare_exchange_weak(floor, raised, std::memory_order_relaxed)) {
      }
      floor = std::max(floor, raised);
    }
  }
  return std::max(floor, lap);
}

void Monitor::sweepIfDue(uint64_t first, uint64_t end) {
  // Over the byte bound the other parts let go at once, not at the next sweep.
  if ((end > kSize && first / kSweepEvery != end / kSweepEvery) ||
      held_bytes_.load(std::memory_order_relaxed) > kMaxBytes)
    releaseOlderThan(std::max(floor_.load(std::memory_order_relaxed), end > kSize ? end - kSize : 0));
}

std::vector<MonitorEntry> Monitor::Recent(size_t n) const {
  const uint64_t end = seq_.load(std::memory_order_acquire);
  const uint64_t k = std::min<uint64_t>(n, std::min<uint64_t>(end, kSize));
  std::vector<MonitorEntry> out;
  if (k == 0) return out;
  {
    std::lock_guard lk(shards_mu_);
    for (const auto& sh : shards_) {
      std::lock_guard slk(sh->mu);
      sh->collect(end - k, end, out);
    }
  }
  std::sort(out.begin(), out.end(), [](const MonitorEntry& a, const MonitorEntry& b) { return a.seq < b.seq; });
  return out;
}

std::shared_ptr<MonitorQueue> Monitor::Subscribe(const std::string& id, std::function<void()> on_ready) {
  std::lock_guard lk(sub_mu_);
  auto cur = subs_.load();
  for (const auto& [sid, _] : *cur)
    if (sid == id) return nullptr;
  auto q = std::make_shared<MonitorQueue>(std::move(on_ready));
  auto next = std::make_shared<SubList>(*cur);
  next->emplace_back(id, q);
  sub_count_.store(next->size());
  subs_.store(std::move(next));
  BumpMonitorListGeneration();
  return q;
}

void Monitor::Unsubscribe(const std::string& id) {
  std::lock_guard lk(sub_mu_);
  auto next = std::make_shared<SubList>();
  for (const auto& [sid, q] : *subs_.load()) {
    if (sid == id) q->close();
    else next->emplace_back(sid, q);
  }
  sub_count_.store(next->size());
  subs_.store(std::move(next));
  BumpMonitorListGeneration();
}

MonitorStats Monitor::Stats() const {
  const uint64_t end = seq_.load(), floor = std::min(floor_.load(), end);
  return MonitorStats{int64_t(kSize), int64_t(std::min<uint64_t>(end - floor, kSize)), int64_t(subs_.load()->size())};
}

}  // namespace qirova::ws
