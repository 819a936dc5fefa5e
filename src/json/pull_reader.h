#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellith::json {

// What PullReader::Next found.
enum class Token : std::uint8_t {
  kNull,
  kFalse,
  kTrue,
  kNumber,  // Text() is the number as written; its magnitude is the caller's business
  kString,  // Text() is the decoded string
  kKey,     // an object member's key; Text() is the decoded key
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kEnd,    // the first value is complete; nothing after it has been looked at
  kError,  // Error() says why; every later call gives kError again
};

// A strict JSON (RFC 8259) reader that hands out one token at a time, for the request body and the
// stored JSON columns alike. It is lenient only where the service's reading rules ask:
//  - a byte inside a string that does not begin well-formed UTF-8 reads as U+FFFD, one per byte,
//    counted as the writer counts them;
//  - a \u escape of a surrogate that is not half of a valid pair reads as U+FFFD;
//  - a number is checked against the grammar only, never converted, so any magnitude is read.
// Arrays and objects nested more than kMaxDepth levels are an error; the reader keeps one bit per
// level and never recurses, so memory stays bounded whatever the input.
//
// A string with no escape and only well-formed UTF-8 is handed out as a view into the input;
// others are decoded into a buffer the reader reuses. Either view lasts until the next call.
class PullReader {
 public:
  static constexpr std::size_t kMaxDepth = 10000;

  explicit PullReader(std::string_view input);

  Token Next();

  // After Next() gave `first`, passes over the rest of the value it begins (nothing to do for a
  // scalar) without decoding its strings. False on an error in it.
  bool SkipRest(Token first);

  // After kEnd: true when only blanks follow the value; otherwise the reader fails.
  bool AtEndAfterBlanks();

  std::string_view Text() const { return text_; }
  const std::string& Error() const { return error_; }

 private:
  enum class State : std::uint8_t {
    kValue,            // a value must come
    kFirstValueOrEnd,  // just after '['
    kKey,              // a key must come (after ',' in an object)
    kFirstKeyOrEnd,    // just after '{'
    kColon,            // just after a key
    kAfterValue,       // ',' or the closing bracket of the innermost container
    kDone,             // the first value is complete
    kFailed,
  };

  // One token as read, before the grammar has looked at it.
  enum class Lexeme : std::uint8_t {
    kEnd,  // no more input
    kBeginObject,
    kEndObject,
    kBeginArray,
    kEndArray,
    kColon,
    kComma,
    kString,
    kNumber,
    kTrue,
    kFalse,
    kNull,
    kUnknown,  // a byte that begins no token
    kError,    // a malformed token; the reader has failed
  };

  Lexeme Lex();
  Token Value(Lexeme l, const char* at);
  Token Unexpected(Lexeme l, const char* at, std::string_view context);
  Token Open(bool object, Token token);
  Token Close();
  Token ScalarDone(Token token);
  bool ReadLiteral(std::string_view literal);
  bool ReadNumber();
  bool ReadString();
  bool ReadStringSlowly(const char* start);
  bool ReadEscape();
  bool ReadHex4(std::uint32_t& value);
  void SkipBlanks();
  bool IsObject(std::size_t depth) const { return ((isObject_[depth / 64] >> (depth % 64)) & 1) != 0; }
  Token Fail(std::string message);
  Token FailAt(const char* at, std::string_view context);
  Token FailAtEnd();

  std::string_view input_;
  const char* p_;
  const char* end_;
  State state_ = State::kValue;
  bool decode_ = true;  // false while a value is skipped
  std::size_t depth_ = 0;
  // By depth, one bit: the container there is an object. A word is written whole when its lowest
  // level in use opens, before any read of it, so the array needs no clearing per reader.
  std::array<std::uint64_t, kMaxDepth / 64 + 1> isObject_;
  std::string_view text_;
  std::string scratch_;
  std::string error_;
};

// A character of `text` at `index` as error messages show it, quoted: printable ASCII and
// well-formed UTF-8 other than control characters as themselves, every other byte as \xNN.
std::string ShowChar(std::string_view text, std::size_t index);

}  // namespace pellith::json
