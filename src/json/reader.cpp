#include "json/reader.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "common/whole_number.h"
#include "json/pull_reader.h"
#include "json/utf8.h"

namespace pellith::json {

namespace {

enum class FieldType : std::uint8_t { kString, kInteger, kBoolean };

struct FieldInfo {
  std::string_view name;
  FieldType type;
};

// The request's keys in member order; the index is the field's identity below.
constexpr std::array<FieldInfo, 7> kFields{{
    {"start_id", FieldType::kString},
    {"query", FieldType::kString},
    {"role", FieldType::kString},
    {"max_hops", FieldType::kInteger},
    {"top_k", FieldType::kInteger},
    {"include_full_dr", FieldType::kBoolean},
    {"redaction", FieldType::kBoolean},
}};

constexpr int kNoField = -1;

std::string_view TypeName(FieldType t) {
  switch (t) {
    case FieldType::kString:
      return "string";
    case FieldType::kInteger:
      return "integer";
    case FieldType::kBoolean:
      return "boolean";
  }
  return "value";
}

// Equality under simple case folding against an all-lower-case ASCII name. Only ASCII letters,
// U+212A (folds to k) and U+017F (folds to s) can fold onto ASCII; any other non-ASCII character
// cannot match.
bool FoldEquals(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size() && j < name.size()) {
    const auto c = static_cast<unsigned char>(key[i]);
    char folded;
    if (c < 0x80) {
      folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
    } else {
      const utf8::Decoded d = utf8::Decode(key, i);
      if (d.length == 0) return false;
      if (d.codePoint == 0x212A) {
        folded = 'k';
      } else if (d.codePoint == 0x017F) {
        folded = 's';
      } else {
        return false;
      }
      i += d.length;
    }
    if (folded != name[j]) return false;
    ++j;
  }
  return i == key.size() && j == name.size();
}

int MatchField(std::string_view key) {
  for (std::size_t f = 0; f < kFields.size(); ++f) {
    if (key == kFields[f].name) return static_cast<int>(f);
  }
  // A folded key is at least as long as the name and at most three bytes per character.
  for (std::size_t f = 0; f < kFields.size(); ++f) {
    const std::string_view name = kFields[f].name;
    if (key.size() >= name.size() && key.size() <= 3 * name.size() && FoldEquals(key, name)) {
      return static_cast<int>(f);
    }
  }
  return kNoField;
}

// A JSON number as a 64-bit integer: no fraction, no exponent, within range.
std::optional<std::int64_t> IntegerOf(std::string_view text) { return ParseWholeNumber<std::int64_t>(text); }

// A number's text in a message, shortened when a body holds an absurdly long one. An integer that
// fits 64 bits is shown as its value (so -0 shows as 0).
std::string NumberText(std::string_view text) {
  constexpr std::size_t kMax = 32;
  std::string out = "number ";
  if (const std::optional<std::int64_t> value = IntegerOf(text)) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, *value);
    out.append(buf, r.ptr);
  } else if (text.size() <= kMax) {
    out.append(text);
  } else {
    out.append(text.substr(0, kMax));
    out += "...";
  }
  return out;
}

// Reads the members of the top-level object into a request. Members under unknown keys are
// passed over whatever their value. A type error is remembered, not acted on: the rest of the
// value is still read, so that a syntax error later in it takes precedence and a malformed body is
// reported as such.
class RequestDecoder {
 public:
  explicit RequestDecoder(std::string_view body) : reader_(body) {}

  Result<DecisionBundleRequest> Decode() {
    const Token first = reader_.Next();
    switch (first) {
      case Token::kError:
        return Fail(reader_.Error());
      case Token::kNull:
        // A null body is the all-zero request.
        return request_;
      case Token::kBeginObject:
        if (!ReadMembers()) return Fail(reader_.Error());
        break;
      case Token::kBeginArray:
        TopLevel("array");
        if (!reader_.SkipRest(first)) return Fail(reader_.Error());
        break;
      case Token::kString:
        TopLevel("string");
        break;
      case Token::kNumber:
        TopLevel(NumberText(reader_.Text()));
        break;
      default:
        TopLevel("boolean");
        break;
    }
    // Only the first value is read; whatever follows it is ignored.
    if (typeError_) return Fail(std::move(*typeError_));
    return std::move(request_);
  }

 private:
  bool ReadMembers() {
    for (;;) {
      Token t = reader_.Next();
      if (t == Token::kEndObject) return true;
      if (t != Token::kKey) return false;
      const int field = MatchField(reader_.Text());
      t = reader_.Next();
      if (t == Token::kError) return false;
      if (field == kNoField) {
        if (!reader_.SkipRest(t)) return false;
        continue;
      }
      if (!ReadField(field, t)) return false;
    }
  }

  // The value `t` of a member whose key matched field `f`. null leaves the field as it is.
  bool ReadField(int f, Token t) {
    const FieldType type = kFields[f].type;
    switch (t) {
      case Token::kNull:
        return true;
      case Token::kString:
        if (type != FieldType::kString) return Mismatch(f, "string");
        (f == 0 ? request_.StartID : f == 1 ? request_.Query : request_.Role).assign(reader_.Text());
        return true;
      case Token::kTrue:
      case Token::kFalse:
        if (type != FieldType::kBoolean) return Mismatch(f, "boolean");
        (f == 5 ? request_.IncludeFullDR : request_.Redaction) = t == Token::kTrue;
        return true;
      case Token::kNumber: {
        const std::optional<std::int64_t> value = IntegerOf(reader_.Text());
        if (type != FieldType::kInteger || !value) return Mismatch(f, NumberText(reader_.Text()));
        (f == 3 ? request_.MaxHops : request_.TopK) = *value;
        return true;
      }
      default:
        Mismatch(f, t == Token::kBeginObject ? "object" : "array");
        return reader_.SkipRest(t);
    }
  }

  bool Mismatch(int f, const std::string& what) {
    if (!typeError_) {
      typeError_ = "json: cannot decode " + what + " into field " + std::string(kFields[f].name) + " of type " +
                   std::string(TypeName(kFields[f].type));
    }
    return true;
  }

  void TopLevel(const std::string& what) {
    typeError_ = "json: cannot decode " + what + " into bundle request of type object";
  }

  PullReader reader_;
  DecisionBundleRequest request_;
  std::optional<std::string> typeError_;
};

}  // namespace

Result<DecisionBundleRequest> DecodeBundleRequest(std::string_view body) {
  try {
    return RequestDecoder(body).Decode();
  } catch (const std::bad_alloc&) {
    return Fail("json: out of memory decoding request body");
  } catch (...) {
    return Fail("json: cannot decode request body");
  }
}

}  // namespace pellith::json
