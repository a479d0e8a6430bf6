#pragma once
// The operation table: each incoming frame's `op` is matched exactly against the 40
// operations a client may send; the registered handler gets the session and the raw
// `d` bytes. Unregistered and unknown ops are ignored without a reply or a log line.
// Each op also names, where it registers, its answer to a payload it cannot use.
// Handlers of one session run one at a time, in arrival order, on the hub's handler
// pool (they may block on SQLite or the writer).
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "ws/session.h"

namespace qirova::ws {

using OpHandler = std::function<void(Session& s, std::string_view d)>;

// What an op answers for a payload it cannot use: one the frame reader refused (nested
// too deep, raw bytes that are not UTF-8) or one its handler cannot decode. A handler
// answers its own decoding failures through AnswerUnusable, so both say the same (the
// app-room message and storage ops alone tell only the refused frames, and drop what
// their handlers cannot decode).
struct UnusableAnswer {
  enum Kind { Silence, Error, Custom } kind = Silence;
  std::string code, message;  // Error: an ERROR frame with these
  // Custom: gets the payload's text as far as it could be cut out (possibly empty,
  // possibly not valid JSON); must not call AnswerUnusable for the same op.
  OpHandler custom;
};
UnusableAnswer AnswerNothing();
UnusableAnswer AnswerError(std::string code, std::string message);
UnusableAnswer AnswerWith(OpHandler answer);

// The 40 operation names, in table order.
std::span<const std::string_view> KnownOps();
bool IsKnownOp(std::string_view op);

// Installs (or replaces) the handler of one op with its answer to an unusable
// payload; false when the op is not one of the 40.
bool RegisterOp(std::string_view op, OpHandler h, UnusableAnswer unusable);
// Removes every handler (tests).
void ClearOps();

// Registers every handler family the gateway has (idempotent). Each family adds its
// registration call here (ops.cpp). The hub calls it when it is built.
void RegisterGatewayOps();

// Calls the op's handler, if any.
void handleMessage(Session& s, std::string_view op, std::string_view d);
// Gives the op's answer to an unusable payload `d`, if the op is registered.
void AnswerUnusable(Session& s, std::string_view op, std::string_view d);

}  // namespace qirova::ws
