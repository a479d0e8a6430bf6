#pragma once
// The one way to log an event that an outside party can repeat at network speed (a refused
// connection, a client that leaves mid-request, a dropped broadcast, a full event queue):
// the first of a quiet spell is written at once; the later ones are counted and written as one
// record per interval, naming the count, the keys (addresses, accounts) seen most, the number of
// distinct sources (sessions) and the count per kind. A spell's last counts are written by a
// timer once their interval passed, and at a stop (write_all_held) whatever is still held, so
// nothing held back is lost while the owner lives.
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"

namespace qirova::log {

using RepeatTime = std::chrono::steady_clock::time_point;
using RepeatCounts = std::vector<std::pair<std::string, uint64_t>>;

// What one record reports.
struct RepeatSummary {
  bool first = false;      // the first of a spell, written at once (count 1)
  uint64_t count = 0;      // occurrences this record covers
  uint64_t keys = 0;       // distinct keys among them (counting stops at RepeatLog::kMaxDistinct)
  uint64_t sources = 0;    // distinct sources among them (likewise)
  RepeatCounts top{};      // the most frequent keys, most first (at most `named`, among the
                           // first RepeatLog::kMaxCounted of the interval)
  uint64_t addresses = 0;  // distinct addresses among them (as `keys`)
  RepeatCounts top_addresses{};  // the most frequent addresses, most first (as `top`)
  RepeatCounts kinds{};     // count per kind, by name (at most kMaxKinds, the rest as "other")
  std::chrono::milliseconds every{};
  const boost::json::object* detail = nullptr;  // the first's own fields
};

struct RepeatOptions {
  std::chrono::milliseconds every{std::chrono::seconds(10)};
  size_t named = 8;                                // keys named per record
  std::function<RepeatTime()> clock{};              // steady_clock::now when empty
  // Runs a function after a delay; a process-wide timer thread when empty.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after{};
};

// One occurrence. Empty strings are not counted as keys, sources or kinds.
struct RepeatEvent {
  std::string_view key{};
  std::string_view source{};
  std::string_view kind{};
  // The client's address, where the key names something else (an account): counted beside it.
  std::string_view address{};
  // The occurrence's own fields, made and written only when it is the first of a spell.
  std::function<boost::json::object()> detail{};
};

// The common shape of a record: `msg` (the summaries `later_msg` when set) at `level`, with the
// first's detail, `key`: the busiest key, `keys`: {key: count}, `count`: the occurrences,
// `sources`: the distinct sources, `kinds`: {kind: count}, `address`: the busiest address,
// `addresses`: {address: count}, `key_count` / `address_count`: how many distinct keys /
// addresses it counted (the named ones are the busiest of them), "window": the interval. An
// empty field name leaves that field out.
struct RepeatShape {
  std::string msg{};
  std::string later_msg{};
  std::string count = "count";
  std::string key{};
  std::string keys{};
  std::string sources{};
  std::string kinds{};
  std::string address{};
  std::string addresses{};
  std::string key_count{};
  std::string address_count{};
  Level level = Level::Warn;
};

class RepeatLog {
 public:
  using TimePoint = RepeatTime;
  using Counts = RepeatCounts;
  using Summary = RepeatSummary;
  using Options = RepeatOptions;
  using Event = RepeatEvent;
  using Shape = RepeatShape;
  using Clock = std::function<TimePoint()>;
  using After = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
  using Write = std::function<void(const Summary&)>;
  // The owner's own fields (limits, levels), added to every record of a Shape.
  using Extra = std::function<void(boost::json::object&)>;
  static Write record(Shape shape, Extra extra = {});
  // The fields a Shape writes for a summary.
  static boost::json::object fields(const Shape& shape, const Summary& s);

  static constexpr size_t kMaxDistinct = 16384;
  static constexpr size_t kMaxCounted = 1024;  // keys counted one by one per interval
  static constexpr size_t kMaxKinds = 16;

  explicit RepeatLog(Write write, Options o = Options());
  explicit RepeatLog(Shape shape, Options o = Options(), Extra extra = Extra())
      : RepeatLog(record(std::move(shape), std::move(extra)), std::move(o)) {}
  // Held counts are dropped; a write in progress is waited for, none starts after.
  ~RepeatLog();
  RepeatLog(const RepeatLog&) = delete;
  RepeatLog& operator=(const RepeatLog&) = delete;

  void add(const Event& e);
  void add(std::string_view key) { add(Event{.key = key}); }
  // Writes the held counts once their interval passed (the timer calls it; tests may).
  void flush();
  // Writes the held counts now, whether or not their interval passed.
  void write_held();
  // write_held for every RepeatLog alive: the stop calls it, so a spell cut short by the stop
  // is on record with all its counts.
  static void write_all_held();
  // Occurrences counted since the last record.
  uint64_t held() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// "10s", "300ms".
std::string interval_text(std::chrono::milliseconds d);

}  // namespace qirova::log
