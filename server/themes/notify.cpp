/*
 * Turns one moderation action on a personal theme into a notification row for the given user, then
 * pushes that same row. The action string alone picks type and text, and an unknown action returns
 * before anything is written. The insert comes before the push, so a notification that could not
 * be stored is not pushed either.
 */
#include "themes/notify.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/crypto.h"
#include "common/log.h"
#include "db/record.h"
#include "chat/notifications.h"

namespace qirova::themes {
namespace json = boost::json;

void notifyPersonalThemeAction(db::Querier& q, std::string_view user_id, std::string_view action,
                               std::string_view name, int64_t count) {
  db::Notification n;
  if (action == "adopt") {
    n.type = "theme_admin_adopt";
    n.title = "你的個人主題被採用為伺服器主題";
    n.body = fmt::format("管理員把「{}」複製為伺服器主題,所有成員都能選用;你自己的主題不受影響", name);
  } else if (action == "delete") {
    n.type = "theme_admin_delete";
    n.title = "你的個人主題已被管理員移除";
    n.body = fmt::format("「{}」已被管理員刪除", name);
  } else if (action == "delete_all") {
    n.type = "theme_admin_delete";
    n.title = "你的個人主題已被管理員移除";
    n.body = fmt::format("{} 個個人主題已被管理員刪除", count);
  } else {
    return;
  }
  n.id = crypto::uuid_v4();
  n.user_id = std::string(user_id);
  if (auto st = db::insert(q, n); !st) {
    log::error(fmt::format("[themes] notifying {} ({}) failed: {}", user_id, action, st.error().message));
    return;
  }
  chat::SendNotificationToUser(q, n.user_id, n);
}

}  // namespace qirova::themes
