#pragma once
// The HTML bodies of the account mails and the test mail: one dark card layout.
// Server name, icon address and link are HTML-escaped where they are placed.
#include <string>
#include <string_view>

namespace qirova::email {

std::string renderVerificationEmail(std::string_view link, std::string_view server_name, std::string_view icon);
std::string renderPasswordChangeEmail(std::string_view link, std::string_view server_name, std::string_view icon);
std::string renderPasswordResetEmail(std::string_view link, std::string_view server_name, std::string_view icon);
std::string renderTestEmail(std::string_view server_name, std::string_view icon);

}  // namespace qirova::email
