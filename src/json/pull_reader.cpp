#include "json/pull_reader.h"

#include <cstring>

#include "common/ascii.h"
#include "common/byte_word.h"
#include "json/utf8.h"

namespace pellith::json {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// True when none of the eight bytes ends a plain run of string text: no quotation mark, backslash,
// control byte or non-ASCII byte.
inline bool EightPlainBytes(const char* p) {
  const std::uint64_t x = LoadByteWord(p);
  return (NonAsciiBytes(x) | ControlBytes(x) | BytesEqualTo(x, '"') | BytesEqualTo(x, '\\')) == 0;
}

constexpr bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out.push_back(kLowerHexDigits[c >> 4]);
  out.push_back(kLowerHexDigits[c & 0xF]);
}

}  // namespace

std::string ShowChar(std::string_view text, std::size_t index) {
  const auto c = static_cast<unsigned char>(text[index]);
  std::string out = "'";
  switch (c) {
    case '\'':
      out += "\\'";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c >= 0x20 && c < 0x7F) {
        out.push_back(static_cast<char>(c));
      } else if (c < 0x80) {
        AppendHexByte(out, c);
      } else if (const utf8::Decoded d = utf8::Decode(text, index); d.length == 0) {
        AppendHexByte(out, c);
      } else if (d.codePoint <= 0x9F) {
        // A C1 control character is as unwelcome in a message as a C0 one.
        for (std::size_t k = 0; k < d.length; ++k) AppendHexByte(out, static_cast<unsigned char>(text[index + k]));
      } else {
        out.append(text.substr(index, d.length));
      }
  }
  out.push_back('\'');
  return out;
}

PullReader::PullReader(std::string_view input) : input_(input), p_(input.data()), end_(input.data() + input.size()) {
  // Not JSON, so refused rather than skipped.
  if (input.starts_with(kByteOrderMark)) Fail("invalid byte order mark at beginning of JSON input");
}

// Each step reads the next token whole before asking whether it may stand there, so a malformed
// token is reported as such ("in numeric literal") even where no token of its kind is allowed.
Token PullReader::Next() {
  for (;;) {
    if (state_ == State::kFailed) return Token::kError;
    if (state_ == State::kDone) return Token::kEnd;
    SkipBlanks();
    const char* at = p_;
    const Lexeme l = Lex();
    if (l == Lexeme::kError) return Token::kError;
    switch (state_) {
      case State::kFirstValueOrEnd:
        if (l == Lexeme::kEndArray) return Close();
        [[fallthrough]];
      case State::kValue:
        return Value(l, at);
      case State::kFirstKeyOrEnd:
        if (l == Lexeme::kEndObject) return Close();
        [[fallthrough]];
      case State::kKey:
        if (l != Lexeme::kString) return Unexpected(l, at, "looking for beginning of object key string");
        state_ = State::kColon;
        return Token::kKey;
      case State::kColon:
        if (l != Lexeme::kColon) return Unexpected(l, at, "after object key");
        state_ = State::kValue;
        break;
      case State::kAfterValue: {
        const bool object = IsObject(depth_);
        if (l == Lexeme::kComma) {
          state_ = object ? State::kKey : State::kValue;
          break;
        }
        if (l == (object ? Lexeme::kEndObject : Lexeme::kEndArray)) return Close();
        return Unexpected(l, at, object ? "after object key:value pair" : "after array element");
      }
      case State::kDone:
      case State::kFailed:
        return Token::kError;
    }
  }
}

bool PullReader::SkipRest(Token first) {
  if (first == Token::kError) return false;
  if (first != Token::kBeginObject && first != Token::kBeginArray) return true;
  const std::size_t outer = depth_ - 1;
  decode_ = false;
  for (;;) {
    const Token t = Next();
    if (t == Token::kError) break;
    if ((t == Token::kEndObject || t == Token::kEndArray) && depth_ == outer) {
      decode_ = true;
      return true;
    }
  }
  decode_ = true;
  return false;
}

bool PullReader::AtEndAfterBlanks() {
  if (state_ == State::kFailed) return false;
  SkipBlanks();
  if (p_ == end_) return true;
  const char* at = p_;
  if (Lex() != Lexeme::kError) FailAt(at, "after top-level value");
  return false;
}

// Reads one token at p_. A malformed one fails the reader; a byte that begins no token is
// kUnknown, for the caller to report in its context.
PullReader::Lexeme PullReader::Lex() {
  if (p_ == end_) return Lexeme::kEnd;
  switch (*p_) {
    case '{':
      ++p_;
      return Lexeme::kBeginObject;
    case '}':
      ++p_;
      return Lexeme::kEndObject;
    case '[':
      ++p_;
      return Lexeme::kBeginArray;
    case ']':
      ++p_;
      return Lexeme::kEndArray;
    case ':':
      ++p_;
      return Lexeme::kColon;
    case ',':
      ++p_;
      return Lexeme::kComma;
    case '"':
      return ReadString() ? Lexeme::kString : Lexeme::kError;
    case 't':
      return ReadLiteral("true") ? Lexeme::kTrue : Lexeme::kError;
    case 'f':
      return ReadLiteral("false") ? Lexeme::kFalse : Lexeme::kError;
    case 'n':
      return ReadLiteral("null") ? Lexeme::kNull : Lexeme::kError;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return ReadNumber() ? Lexeme::kNumber : Lexeme::kError;
    default:
      return Lexeme::kUnknown;
  }
}

// A token where a value must stand.
Token PullReader::Value(Lexeme l, const char* at) {
  switch (l) {
    case Lexeme::kBeginObject:
      return Open(true, Token::kBeginObject);
    case Lexeme::kBeginArray:
      return Open(false, Token::kBeginArray);
    case Lexeme::kString:
      return ScalarDone(Token::kString);
    case Lexeme::kNumber:
      return ScalarDone(Token::kNumber);
    case Lexeme::kTrue:
      return ScalarDone(Token::kTrue);
    case Lexeme::kFalse:
      return ScalarDone(Token::kFalse);
    case Lexeme::kNull:
      return ScalarDone(Token::kNull);
    default:
      return Unexpected(l, at, "looking for beginning of value");
  }
}

Token PullReader::Unexpected(Lexeme l, const char* at, std::string_view context) {
  if (l == Lexeme::kEnd) return FailAtEnd();
  return FailAt(at, context);
}

Token PullReader::Open(bool object, Token token) {
  if (depth_ == kMaxDepth) return Fail("JSON input nested more than 10000 levels deep");
  ++depth_;
  const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
  std::uint64_t& word = isObject_[depth_ / 64];
  if (depth_ % 64 == 0 || depth_ == 1) {
    word = object ? bit : 0;  // the word's lowest level in use: its other bits are not live
  } else {
    word = object ? (word | bit) : (word & ~bit);
  }
  state_ = object ? State::kFirstKeyOrEnd : State::kFirstValueOrEnd;
  return token;
}

Token PullReader::Close() {
  const bool object = IsObject(depth_);
  --depth_;
  state_ = depth_ == 0 ? State::kDone : State::kAfterValue;
  return object ? Token::kEndObject : Token::kEndArray;
}

Token PullReader::ScalarDone(Token token) {
  state_ = depth_ == 0 ? State::kDone : State::kAfterValue;
  return token;
}

bool PullReader::ReadLiteral(std::string_view literal) {
  if (static_cast<std::size_t>(end_ - p_) >= literal.size() && std::memcmp(p_, literal.data(), literal.size()) == 0) {
    p_ += literal.size();
    return true;
  }
  for (std::size_t k = 1; k < literal.size(); ++k) {
    if (p_ + k == end_) {
      p_ = end_;
      FailAtEnd();
      return false;
    }
    if (p_[k] != literal[k]) {
      FailAt(p_ + k, "in literal " + std::string(literal) + " (expecting '" + literal[k] + "')");
      return false;
    }
  }
  return false;  // not reached: the fast path took a complete literal
}

bool PullReader::ReadNumber() {
  const char* start = p_;
  const auto digits = [&] {
    while (p_ != end_ && IsAsciiDigit(*p_)) ++p_;
  };
  // Each part that must have a digit: false after failing the reader when it has none.
  const auto needDigit = [&] {
    if (p_ == end_) {
      FailAtEnd();
      return false;
    }
    if (!IsAsciiDigit(*p_)) {
      FailAt(p_, "in numeric literal");
      return false;
    }
    return true;
  };
  if (*p_ == '-') {
    ++p_;
    if (!needDigit()) return false;
  }
  if (*p_ == '0') {
    ++p_;
  } else {
    digits();
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (!needDigit()) return false;
    digits();
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!needDigit()) return false;
    digits();
  }
  text_ = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

// The common string has no escape and only well-formed UTF-8: it is scanned eight bytes at a time
// and handed out as a view into the input.
bool PullReader::ReadString() {
  const char* start = ++p_;
  const char* p = start;
  for (;;) {
    while (end_ - p >= 8 && EightPlainBytes(p)) p += 8;
    if (p == end_) {
      p_ = p;
      FailAtEnd();
      return false;
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      text_ = std::string_view(start, static_cast<std::size_t>(p - start));
      p_ = p + 1;
      return true;
    }
    if (c >= 0x80) {
      // A skipped string is never looked at, so its bytes need no check.
      if (!decode_) {
        ++p;
        continue;
      }
      const utf8::Decoded d = utf8::Decode(input_, static_cast<std::size_t>(p - input_.data()));
      if (d.length != 0) {
        p += d.length;
        continue;
      }
    } else if (c != '\\' && c >= 0x20) {
      ++p;
      continue;
    }
    p_ = p;
    return ReadStringSlowly(start);
  }
}

// The rest of a string from the first escape, control byte or ill-formed byte on, decoded into
// the scratch buffer (only checked while skipping).
bool PullReader::ReadStringSlowly(const char* start) {
  if (decode_) scratch_.assign(start, p_);
  const char* run = p_;  // start of the bytes not yet copied
  const auto flush = [&] {
    if (decode_) scratch_.append(run, p_);
  };
  for (;;) {
    while (end_ - p_ >= 8 && EightPlainBytes(p_)) p_ += 8;
    if (p_ == end_) {
      FailAtEnd();
      return false;
    }
    const auto c = static_cast<unsigned char>(*p_);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++p_;
      continue;
    }
    if (c >= 0x80) {
      // Ill-formed bytes are replaced, never refused, so a skipped string need not look at them.
      if (!decode_) {
        ++p_;
        continue;
      }
      const utf8::Decoded d = utf8::Decode(input_, static_cast<std::size_t>(p_ - input_.data()));
      if (d.length != 0) {
        p_ += d.length;
        continue;
      }
      // One replacement per offending byte; the next byte is looked at afresh.
      flush();
      if (decode_) scratch_.append(utf8::kReplacement);
      run = ++p_;
      continue;
    }
    flush();
    if (c == '"') {
      ++p_;
      text_ = decode_ ? std::string_view(scratch_) : std::string_view();
      return true;
    }
    if (c == '\\') {
      if (!ReadEscape()) return false;
      run = p_;
      continue;
    }
    FailAt(p_, "in string literal");
    return false;
  }
}

// p_ is at a backslash inside a string.
bool PullReader::ReadEscape() {
  ++p_;
  if (p_ == end_) {
    FailAtEnd();
    return false;
  }
  char simple = 0;
  switch (*p_) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      FailAt(p_, "in string escape code");
      return false;
  }
  ++p_;
  if (simple != 0) {
    if (decode_) scratch_.push_back(simple);
    return true;
  }
  std::uint32_t cp = 0;
  if (!ReadHex4(cp)) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // Only a low half escaped right after makes a pair; otherwise this half stands alone and
    // whatever follows is read on its own.
    std::uint32_t low = 0;
    bool pair = end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u';
    for (int k = 2; pair && k < 6; ++k) {
      const int v = HexDigitValue(p_[k]);
      pair = v >= 0;
      low = low * 16 + static_cast<std::uint32_t>(v);
    }
    if (pair && low >= 0xDC00 && low <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      p_ += 6;
    } else {
      cp = 0xFFFD;
    }
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    cp = 0xFFFD;
  }
  if (decode_) utf8::Append(scratch_, cp);
  return true;
}

bool PullReader::ReadHex4(std::uint32_t& value) {
  for (int k = 0; k < 4; ++k) {
    if (p_ == end_) {
      FailAtEnd();
      return false;
    }
    const int v = HexDigitValue(*p_);
    if (v < 0) {
      FailAt(p_, "in \\u hexadecimal character escape");
      return false;
    }
    value = value * 16 + static_cast<std::uint32_t>(v);
    ++p_;
  }
  return true;
}

void PullReader::SkipBlanks() {
  while (p_ != end_ && IsBlank(*p_)) ++p_;
}

Token PullReader::Fail(std::string message) {
  if (state_ != State::kFailed) {
    state_ = State::kFailed;
    error_ = std::move(message);
  }
  return Token::kError;
}

Token PullReader::FailAt(const char* at, std::string_view context) {
  return Fail("invalid character " + ShowChar(input_, static_cast<std::size_t>(at - input_.data())) + " " +
              std::string(context));
}

Token PullReader::FailAtEnd() { return Fail("unexpected end of JSON input"); }

}  // namespace pellith::json
