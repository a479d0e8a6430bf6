#include "utils/link_preview.h"

namespace qirova::utils {

std::string GetURLPreviewJSON(std::string_view) { return {}; }

}  // namespace qirova::utils
