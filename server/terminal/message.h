#pragma once
// The terminal's one message shape, a JSON object both ways:
// {"type": "input"|"resize"|"output"|"exit", "data"?, "cols"?, "rows"?}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qirova::terminal {

struct TerminalMsg {
  std::string type;
  std::string data;  // as sent (Base64 for input/output, decimal text for exit)
  uint16_t cols = 0;
  uint16_t rows = 0;
};

// A client message; nullopt when it is not such JSON (members of the wrong kind,
// numbers outside 16 bits, nesting deeper than a few levels).
std::optional<TerminalMsg> ParseTerminalMsg(std::string_view text);
// {"type":"output","data":<Base64 of bytes>}
std::string OutputMessage(std::string_view bytes);
// {"type":"exit","data":"<code>"}, or {"type":"exit"} without a code.
std::string ExitMessage(std::optional<int> code);

}  // namespace qirova::terminal
