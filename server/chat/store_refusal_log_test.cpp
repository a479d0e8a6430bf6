// The message store's refusals on record: a client's own mistake at INFO and a fault of the
// server at ERROR, each in a few records however many requests it refused.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "chat/ops_common.h"
#include "common/log_capture.h"
#include "common/repeat_log.h"
#include "db/uploads.h"
#include "worker/db_worker.h"

namespace qirova::chat {
namespace {

struct Case {
  const char* what;
  Error err;
  const char* level;
};

TEST(StoreRefusalLog, ARefusalRepeatedIsCountedAtItsLevel) {
  const std::vector<Case> cases = {
      {"a client_msg_id used in another channel", worker::ErrClientMsgIDConflict(), "INFO"},
      {"a full disk", Error{"SQLITE_FULL", "database or disk is full"}, "ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto logs = log::LogCapture::install();
    for (int i = 0; i < 300; ++i) LogStoreRefusal("Failed to insert message", "u1", "channel c2", c.err);
    log::RepeatLog::write_all_held();  // what a stop writes; the spell's interval has not passed
    const auto lines = logs->lines();
    log::set_writer(log::stderr_writer());
    ASSERT_EQ(lines.size(), 2u);
    auto first = boost::json::parse(lines[0]).as_object();
    EXPECT_EQ(first.at("msg").as_string(), "Failed to insert message for user u1, channel c2: " + c.err.message);
    EXPECT_EQ(first.at("level").as_string(), c.level);
    EXPECT_EQ(first.at("user").as_string(), "u1");
    auto later = boost::json::parse(lines[1]).as_object();
    EXPECT_EQ(later.at("level").as_string(), c.level);
    EXPECT_EQ(later.at("count").to_number<int64_t>(), 299);
    EXPECT_EQ(later.at("accounts").at("u1").to_number<int64_t>(), 299);
  }
}

}  // namespace
}  // namespace qirova::chat
