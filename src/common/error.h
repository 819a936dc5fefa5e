#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace pellith {

// What kind of failure an Error is, for callers that act on it rather than only report it.
enum class ErrorKind : std::uint8_t {
  kFailed,      // anything not named below
  kInvalid,     // the request itself is wrong
  kNotFound,    // the thing asked for does not exist
  kBusy,        // a lock or a resource was not had within the wait allowed
  kDeadline,    // the time allowed for the whole work ran out; it was stopped
  kGone,        // nobody waits for the result any more (the client left); the work was stopped
  kOverBudget,  // the work would take more than a limit the service sets allows
};

// The failure half of every result: a lower-case message that callers may wrap with context
// ("failed to connect to NATS: ..."), its kind, and the result code of the library that failed
// (SQLite's extended result code, say; 0 when there is none).
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kFailed;
  int code = 0;
};

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kFailed, int code = 0) {
  return std::unexpected(Error{std::move(message), kind, code});
}

template <class T>
using Result = std::expected<T, Error>;

// A result that carries no value, only success or an Error.
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

}  // namespace pellith

// Returns the error of `result` (a Result or Status, or an expression giving one) from the calling
// function, which returns a Result or Status itself, when it holds one. The error is moved out.
#define PELLITH_RETURN_IF_ERROR(result)                         \
  do {                                                          \
    if (auto&& pellithResult = (result); !pellithResult) {      \
      return std::unexpected(std::move(pellithResult.error())); \
    }                                                           \
  } while (false)
