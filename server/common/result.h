#pragma once
// The error type every fallible call returns beside its result.
#include <expected>
#include <string>
#include <utility>

namespace qirova {

struct Error {
  // Upper-case snake-case code ("NOT_FOUND", "INTERNAL_ERROR", ...) or an area's own
  // code; empty means a plain internal failure described by `message`.
  std::string code;
  std::string message;

  static Error internal(std::string msg) { return Error{"INTERNAL_ERROR", std::move(msg)}; }
  static Error make(std::string code, std::string msg) { return Error{std::move(code), std::move(msg)}; }
  // Wraps this error's text behind a context prefix, keeping the code ("ctx: msg").
  Error wrap(std::string_view ctx) const {
    return Error{code, std::string(ctx) + ": " + message};
  }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string msg) { return std::unexpected(Error::internal(std::move(msg))); }
inline std::unexpected<Error> fail(std::string code, std::string msg) {
  return std::unexpected(Error{std::move(code), std::move(msg)});
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace qirova
