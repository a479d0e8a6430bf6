#pragma once
// The server-wide announcement and the public registration mode.
#include <string>
#include <string_view>

#include "admin/service.h"

namespace qirova::admin {

// Setting row and audit row "announcement" in one transaction; ANNOUNCEMENT
// {message} to every session after the commit. An empty message is refused.
Outcome<void> SendAnnouncement(db::Db& db, const Actor& actor, std::string_view message);
// Removes the row (audited only when one went); ANNOUNCEMENT {"message":""} always.
Outcome<void> DismissAnnouncement(db::Db& db, const Actor& actor);

// The stored registration_mode word unchanged; "open" when absent or unreadable.
std::string RegistrationMode(db::Db& db);

}  // namespace qirova::admin
