#pragma once
// Web links in message text: lower-case "http://" or "https://" followed by anything
// up to ASCII white space or "<", with trailing punctuation trimmed. A hand-written
// scanner, linear in the text (no regular-expression engine on user text).
#include <string>
#include <string_view>
#include <vector>

namespace qirova::utils {

// Every link of the text, tails trimmed, in text order (duplicates kept); a trimmed
// link that ends in "://" is dropped.
std::vector<std::string> ExtractURLs(std::string_view text);

// The link without trailing punctuation: cut at the first "||", then drop trailing
// ! " ' , . : ; ? and a ")" only while closing parentheses outnumber opening ones.
std::string trimURLTail(std::string_view url);

}  // namespace qirova::utils
