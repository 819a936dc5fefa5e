#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "models/time_value.h"
#include "models/value.h"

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

  void WriteNull();
  void WriteBool(bool b);
  void WriteInt(std::int64_t i);
  void WriteUint(std::uint64_t u);
  void WriteDouble(double d);
  void WriteString(std::string_view s);
  // RFC 3339 with up to nine fractional digits (trailing zeros dropped), "Z" for a zero offset.
  void WriteTime(const TimeValue& t);
  void WriteValue(const Value& v);
  void WriteObject(const Object& o);

  void BeginObject();
  void Key(std::string_view k);
  void EndObject();
  void BeginArray();
  void EndArray();

  bool Failed() const { return failed_; }
  const Error& Failure() const { return error_; }

 private:
  void Separate();

  std::string& out_;
  bool needComma_ = false;
  bool afterKey_ = false;
  bool failed_ = false;
  Error error_;
};

// Escaped string body (without the quotes) appended to out.
void AppendEscaped(std::string& out, std::string_view s);
// Shortest round-trip form of a finite double as the writer emits it.
void AppendDouble(std::string& out, double d);

}  // namespace pellith::json
