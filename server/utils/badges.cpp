/*
 * Defines the badge push with an empty body, so calls do nothing.
 */
#include "utils/badges.h"

namespace qirova::utils {

void broadcastUserBadges(std::string_view) {}

}  // namespace qirova::utils
