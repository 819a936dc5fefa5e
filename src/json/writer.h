#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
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
//
// A writer may be given the most bytes the buffer may hold. A string that would take it past them is
// not written, nor is any string after it, and the failure is recorded with kind kOverBudget: the
// buffer then holds at most those bytes plus what the structure between two strings adds (keys,
// numbers, punctuation). Callers writing long lists stop at the first failure; Finish() tells
// whether the whole text kept within the bytes.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer(std::string& out, std::size_t maxBytes) : out_(out), maxBytes_(maxBytes) {}

  void WriteNull();
  void WriteBool(bool b);
  void WriteInt(std::int64_t i);
  void WriteUint(std::uint64_t u);
  void WriteDouble(double d);
  void WriteString(std::string_view s);
  // One string whose text is the parts joined. The parts are escaped one by one, which is the same as
  // escaping the whole text when no UTF-8 sequence runs across two parts: true when, wherever two
  // parts meet, the byte on one side of the seam is ASCII.
  void WriteJoinedString(std::initializer_list<std::string_view> parts);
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
  // Records the failure of a text that ended above the writer's most bytes; true when it did not.
  bool Finish();

 private:
  void Separate();
  // Whether `rawBytes` of text, escaped (at most six bytes each) and quoted, might take the buffer past
  // the most bytes (always, once a text has gone past them). One comparison on the usual path.
  bool MightOverflow(std::size_t rawBytes) const { return out_.size() + 6 * rawBytes + 2 > writeLimit_; }
  // Appends `s` escaped, in pieces, failing as soon as the buffer goes past the most bytes; false then.
  bool AppendEscapedWithin(std::string_view s);
  void Overflowed();

  std::string& out_;
  const std::size_t maxBytes_ = std::numeric_limits<std::size_t>::max();
  // maxBytes_ until a text goes past it, then 0, so that every later string takes the careful path.
  std::size_t writeLimit_ = maxBytes_;
  bool overflowed_ = false;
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
