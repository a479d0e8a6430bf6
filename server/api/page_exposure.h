#pragma once
// The page-exposure rule is the channel service's (channels/page_exposure.h); the
// user-group routes still name it here.
#include "channels/page_exposure.h"

namespace qirova::api {
using channels::errPageExposureRequiresContent;
using channels::isPageExposureRefusal;
using channels::kPageExposureMessage;
using channels::kPageExposureRequiresContentCode;
using channels::requirePageExposureKey;
}  // namespace qirova::api
