// The per-user channel list and the io_settings hand-over of the channel operations.
#include <boost/json.hpp>

#include "channels/channel_ops.h"
#include "db/record.h"
#include "io/manager.h"
#include "perm/perm.h"
#include "ws/visibility.h"

namespace qirova::channels {
namespace json = boost::json;

Result<std::vector<db::Channel>> ListVisibleChannels(db::Db& db, std::string_view user_id) {
  auto admin = perm::Has(user_id, perm::kAdministrator);
  if (!admin) return std::unexpected(admin.error());
  auto all = db::select<db::Channel>(db, "");
  if (!all) return std::unexpected(all.error());
  std::vector<db::Channel> list;
  // Administrators skip loading the visibility data. For everyone else a failed load returns the
  // error, never an unfiltered list.
  if (*admin) {
    list = std::move(*all);
  } else {
    auto vis = ws::LoadChannelVisibility(db);
    if (!vis) return std::unexpected(vis.error());
    list = vis->Filter(user_id, false, *all);
  }
  // Exchange sort by position: ties do not keep the read order.
  for (size_t i = 0; i < list.size(); ++i)
    for (size_t j = i + 1; j < list.size(); ++j)
      if (list[j].position < list[i].position) std::swap(list[i], list[j]);
  // Positions 2a, 2b, 1 come out as 1, 2b, 2a, because swapping 1 to the front carries 2a behind
  // 2b.
  return list;
}

std::function<void(std::string_view, std::string_view)> IOSettingsNotifier(io::Manager* apps) {
  // The pointer is captured as it is, so a non-null manager must outlive the returned function.
  // With null the function does nothing.
  return [apps](std::string_view channel_id, std::string_view raw) {
    if (!apps) return;
    boost::system::error_code ec;
    auto v = json::parse(raw, ec);
    // Text that does not parse is dropped without a log entry.
    if (!ec) apps->NotifySettingsChange(std::string(channel_id), std::move(v));
  };
}

}  // namespace qirova::channels
