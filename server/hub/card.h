#pragma once
// The server card the directory shows: name, description, icon, registration mode,
// coarse member and online buckets (never exact counts), version and protocol.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/sqlite.h"
#include "hub/keys.h"
#include "hub/protocol.h"

namespace qirova::hub {

using OnlineIDsFn = std::function<std::vector<std::string>()>;

std::string Bucket(int64_t n);
// "^/uploads/hub/[0-9a-f]{32}\.(png|jpg|webp)$"
bool ValidIconPath(std::string_view path);
Result<int64_t> CountMembers(db::Db& db);
// Non-bot, non-invisible users among `ids`, 500 ids per statement.
Result<int64_t> CountOnline(db::Db& db, const std::vector<std::string>& ids);
std::string effectiveRegistrationMode(db::Db& db);
// The setting "server_name"; a missing row is the empty name.
Result<std::string> ServerName(db::Db& db);

struct CardSource {
  db::Db* db = nullptr;
  std::string app_version;
  std::string protocol;
  OnlineIDsFn online_ids{};  // may be empty: nobody counts as online
};
Result<Server> buildServer(const CardSource& src, const Credential& cred);

}  // namespace qirova::hub
