#pragma once
// The badge service as the account routes use it. The badge area is not built yet:
// the call is neutral until then.
#include <string_view>

namespace qirova::utils {

// BADGES_UPDATE for one user's shown badges (the role badge follows the role).
void broadcastUserBadges(std::string_view user_id);

}  // namespace qirova::utils
