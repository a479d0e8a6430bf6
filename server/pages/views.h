#pragma once
// Page views counted in memory per page and UTC day and written once a minute (and
// at stop) by one flush thread, so serving a file never waits for the database.
// A day row is only created while its page exists; deleting a page removes its rows
// in its own transaction and forgets its pending counts.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "db/sqlite.h"

namespace qirova::pages {

struct PageTimings {
  std::chrono::milliseconds view_flush{60000};  // page-view write interval
};

// The current UTC date as YYYY-MM-DD, and the one `days` before it.
std::string TodayUTC();
std::string UTCDateDaysAgo(int days);

class PageViewBuffer {
 public:
  PageViewBuffer(db::Db& db, PageTimings timings = {});
  ~PageViewBuffer();
  PageViewBuffer(const PageViewBuffer&) = delete;
  PageViewBuffer& operator=(const PageViewBuffer&) = delete;

  void Start();
  void Increment(const std::string& page_id, bool internal);
  void ForgetPage(const std::string& page_id);
  // Stops the flush thread after a final flush; later calls return at once.
  void Stop();
  // Writes the pending counts now (tests; the flush thread calls it too).
  void Flush();

 private:
  struct Counter {
    int64_t internal = 0, external = 0;
    int retries = 0;
  };
  using Key = std::pair<std::string, std::string>;  // page id, UTC day
  void run();
  void remerge(const Key& k, const Counter& failed);

  db::Db& db_;
  const PageTimings timings_;
  std::mutex mu_;
  std::map<Key, Counter> counts_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false, stopped_ = false;
  std::thread thread_;
};

}  // namespace qirova::pages
