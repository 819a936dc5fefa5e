#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "json/value.h"
#include "models/time_value.h"

namespace pellith::json {

// Appends JSON text to a caller's buffer in the service's exact output form: HTML-safe string
// escaping, \ufffd for bytes that do not start valid UTF-8, shortest round-trip doubles, map keys
// in ascending byte order. Commas and colons are placed by the writer.
//
// A NaN or infinite double cannot be written; the writer then records the failure
// ("json: unsupported value: NaN") and the caller must discard the buffer.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void writeNull();
  void writeBool(bool b);
  void writeInt(std::int64_t i);
  void writeUint(std::uint64_t u);
  void writeDouble(double d);
  void writeString(std::string_view s);
  // RFC 3339 with up to nine fractional digits (trailing zeros dropped), "Z" for a zero offset.
  void writeTime(const TimeValue& t);
  void writeValue(const Value& v);
  void writeObject(const Object& o);

  void beginObject();
  void key(std::string_view k);
  void endObject();
  void beginArray();
  void endArray();

  bool failed() const { return failed_; }
  const Error& error() const { return error_; }

 private:
  void separate();

  std::string& out_;
  bool needComma_ = false;
  bool afterKey_ = false;
  bool failed_ = false;
  Error error_;
};

// Escaped string body (without the quotes) appended to out.
void appendEscaped(std::string& out, std::string_view s);
// Shortest round-trip form of a finite double as the writer emits it.
void appendDouble(std::string& out, double d);

}  // namespace pellith::json
