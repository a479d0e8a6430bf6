/*
 * The parameters are unnamed and the body is empty, so calls change nothing.
 */
#include "utils/mention_notifications.h"

namespace qirova::utils {

void CreateMentionNotifications(db::Db&, std::string_view, std::string_view, int64_t, std::string_view,
                                const std::vector<std::string>&) {}

}  // namespace qirova::utils
