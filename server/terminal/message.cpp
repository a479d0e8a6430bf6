/*
 * Translates between the terminal's JSON text messages and plain values: incoming text becomes a
 * TerminalMsg or nothing, while shell output and the exit code become ready-made JSON strings.
 */
#include "terminal/message.h"

#include <boost/json.hpp>

#include "common/encoding.h"

namespace qirova::terminal {
namespace json = boost::json;

namespace {

// Accepts whole numbers from 0 to 65535; 65536, -1 and 80.0 all give nullopt.
std::optional<uint16_t> u16(const json::value& v) {
  if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= 0xFFFF) return uint16_t(v.get_int64());
  if (v.is_uint64() && v.get_uint64() <= 0xFFFF) return uint16_t(v.get_uint64());
  return std::nullopt;
}

}  // namespace

std::optional<TerminalMsg> ParseTerminalMsg(std::string_view text) {
  json::parse_options opt;
  opt.max_depth = 8;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, {}, opt);
  if (ec || !v.is_object()) return std::nullopt;
  TerminalMsg m;
  for (const auto& kv : v.get_object()) {
    const auto& val = kv.value();
    if (kv.key() == "type" || kv.key() == "data") {
      // Null counts as absent and keeps the default; another wrong type rejects the whole message.
      // Unknown keys are ignored.
      if (val.is_null()) continue;
      if (!val.is_string()) return std::nullopt;
      (kv.key() == "type" ? m.type : m.data) = std::string(val.get_string());
    } else if (kv.key() == "cols" || kv.key() == "rows") {
      if (val.is_null()) continue;
      auto n = u16(val);
      if (!n) return std::nullopt;
      (kv.key() == "cols" ? m.cols : m.rows) = *n;
    }
  }
  return m;
}

std::string OutputMessage(std::string_view bytes) {
  // Base64 makes arbitrary shell bytes fit a JSON string, and its alphabet needs no escaping.
  return "{\"type\":\"output\",\"data\":\"" + enc::base64(bytes) + "\"}";
}

std::string ExitMessage(std::optional<int> code) {
  if (!code) return "{\"type\":\"exit\"}";
  return "{\"type\":\"exit\",\"data\":\"" + std::to_string(*code) + "\"}";
}

}  // namespace qirova::terminal
