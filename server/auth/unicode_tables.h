#pragma once
// Unicode character classes that the account rules need (no ICU dependency).

namespace qirova::auth::unicode {

bool is_letter(char32_t c);         // general category L
bool is_decimal_digit(char32_t c);  // general category Nd

}  // namespace qirova::auth::unicode
