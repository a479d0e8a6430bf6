#pragma once
// The channel file space belongs to the message service; the gateway keeps its names.
#include "chat/channel_file_space.h"

namespace qirova::ws {
using chat::ChannelFileSpaceLock;
using chat::ChannelFilePolicy;
using chat::CheckQuotaFits;
using chat::CheckSendAttachments;
using chat::ChannelFileUsageBytes;
using chat::channelSpaceSettingKeys;
using chat::fileTooLargeError;
using chat::isSpaceChannelType;
using chat::LoadChannelFilePolicy;
using chat::LockChannelFileSpace;
using chat::measureUploadTargets;
using chat::SpaceChannelTypes;
using chat::SpaceCheck;
using chat::SpaceError;
using chat::statUploadTargets;
using chat::storageFullError;
using chat::uploadsDisabledError;
using chat::UploadUsage;
}  // namespace qirova::ws
