#pragma once
// The channel order: the listed channels get positions 0..n-1 and all move into one
// channel group (or out of every group); viewers get the channel creates and deletes
// their sight calls for, then every user his full visible channel list.
#include <string>
#include <vector>

#include "admin/service.h"
#include "db/schema_channels.h"
#include "db/sqlite.h"

namespace qirova::channels {

// The actor's visible channel list after the write; nullopt when it could not be
// read after the order was stored (the order stands).
admin::Outcome<std::optional<std::vector<db::Channel>>> ReorderChannels(db::Db& db, const admin::Actor& actor,
                                                                        const std::vector<std::string>& ids,
                                                                        const std::string& group_id);

}  // namespace qirova::channels
