#pragma once

#include <expected>
#include <string>
#include <utility>

namespace pellith {

// The failure half of every result: a lower-case message that callers may wrap with context
// ("failed to connect to NATS: ...").
struct Error {
  std::string message;
};

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

template <class T>
using Result = std::expected<T, Error>;

// A result that carries no value, only success or an Error.
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

}  // namespace pellith
