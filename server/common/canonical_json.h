#pragma once
// The one writer of JSON texts that the server stores and later compares as text,
// and the tolerant reader in front of it. Written form: compact; members in the
// order the value holds them (callers put map keys in byte order, record members
// in declared order); numbers in the shortest form that reads back as the same
// double ("1", "0.5", "1e-7", "1e+21"); "<", ">", "&", U+2028 and U+2029 escaped;
// invalid UTF-8 written as U+FFFD.
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qirova::cjson {

// The canonical text of a value (objects in their own member order).
std::string write(const boost::json::value& v);
// The same with every object's members sorted by key first (maps all the way down).
std::string write_sorted(const boost::json::value& v);
void append_string(std::string& out, std::string_view s);
void append_number(std::string& out, double d);

// Parses one JSON text: invalid UTF-8 and escaped lone surrogates read as U+FFFD,
// a repeated member keeps its last value, nesting is capped at 64.
Result<boost::json::value> parse(std::string_view text);
// The reader of texts from outside (request bodies): the same, except that text that
// is not valid UTF-8 (raw bytes, or escaped lone surrogates) is refused.
Result<boost::json::value> parse_strict(std::string_view text);

// The next code point of UTF-8 text; a byte that does not start a valid sequence
// reads as U+FFFD and advances by one.
char32_t next_code_point(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t cp);

// Simple case folding to one representative per orbit (the smallest code point):
// ASCII and Latin-1 letters, the Kelvin sign, the long s and the Angstrom sign.
char32_t fold_rep(char32_t c);
// Every character replaced by its fold representative; equal keys differ only in case.
std::string fold_key(std::string_view s);

}  // namespace qirova::cjson
