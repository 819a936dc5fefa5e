#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "models/time_value.h"
#include "models/value.h"

namespace pellith::json {

// An object key written in the code: checked when the code is compiled to need no escaping, so the
// writer copies it as it stands (a key that would need escaping does not compile).
class FieldName {
 public:
  template <std::size_t N>
  consteval FieldName(const char (&text)[N]) : text_(text, N - 1) {  // implicit: w.Key("id")
    for (std::size_t i = 0; i + 1 < N; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        throw "a field name must be printable ASCII that needs no escaping";
      }
    }
  }
  std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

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
  // A value this writer (or another one) already wrote, copied as it stands: text encoded once and
  // repeated in many documents.
  void WriteEncoded(std::string_view json);

  void BeginObject();
  // A key from the code, copied as it stands.
  void Key(FieldName k);
  // A key from the data (a map's), escaped like any string.
  void MapKey(std::string_view k);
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
  // The text of the last double written (none when the length is 0).
  std::uint64_t lastDoubleBits_ = 0;
  std::uint8_t lastDoubleLength_ = 0;
  char lastDoubleText_[32];
};

// Escaped string body (without the quotes) appended to out.
void AppendEscaped(std::string& out, std::string_view s);
// Shortest round-trip form of a finite double as the writer emits it.
void AppendDouble(std::string& out, double d);

}  // namespace pellith::json
