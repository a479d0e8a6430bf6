#pragma once
// The mail as it goes on the wire: header values made safe (no control characters,
// RFC 2047 words for non-ASCII text, quoted display names), a strict check of the
// addresses that reach SMTP commands, and the parser of a user-typed mailbox.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qirova::email {

// CR, LF and every other control character (and DEL) become a blank.
std::string strip_controls(std::string_view s);
// An unstructured header value (Subject): ASCII as is, else UTF-8 "B" encoded words
// joined by folding, each word at most 75 characters. Controls become blanks first.
std::string encode_header_text(std::string_view s);
// A display name: encoded words when it is not ASCII, a quoted string when it holds
// specials, else as is.
std::string encode_display_name(std::string_view s);
// A single addr-spec: local@domain, no blank, control, '<', '>', ',' or second '@',
// at most 254 bytes. Only such an address reaches MAIL FROM, RCPT TO or a header.
bool valid_address(std::string_view a);

// A typed mailbox ("a@b.c" or "Name <a@b.c>", a quoted name allowed): the addr-spec
// in it, or nullopt when it is not one mailbox. Bounded, no backtracking.
std::optional<std::string> parse_mailbox(std::string_view s);

// "Mon, 14 Dec 2026 13:07:43 +0000".
std::string rfc5322_date(std::chrono::system_clock::time_point t);

struct Message {
  std::string from_name, from_addr, to, subject, html;
};
// The whole message: From, To, Subject, Date, Message-ID, MIME headers, then the HTML
// body base64-encoded in 76-column lines. Fails when an address is not valid.
Result<std::string> build_message(const Message& m, std::chrono::system_clock::time_point now);

}  // namespace qirova::email
