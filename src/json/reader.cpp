#include "json/reader.h"

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/ascii.h"
#include "json/utf8.h"

namespace pellith::json {

namespace {

using Json = nlohmann::json;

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

// A character of the body as it appears in a message: printable ASCII as itself, a well-formed
// UTF-8 character as itself, anything else as a \x escape.
std::string ShowChar(std::string_view body, std::size_t index) {
  const auto c = static_cast<unsigned char>(body[index]);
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
      } else if (const utf8::Decoded d = utf8::Decode(body, index); c >= 0x80 && d.length != 0) {
        out.append(body.substr(index, d.length));
      } else {
        out += "\\x";
        out.push_back(kLowerHexDigits[c >> 4]);
        out.push_back(kLowerHexDigits[c & 0xF]);
      }
  }
  out.push_back('\'');
  return out;
}

// A number's text in a message, shortened when a body holds an absurdly long one.
std::string NumberText(std::string_view text) {
  constexpr std::size_t kMax = 32;
  std::string out = "number ";
  if (text.size() <= kMax) {
    out.append(text);
  } else {
    out.append(text.substr(0, kMax));
    out += "...";
  }
  return out;
}

template <std::integral N>
std::string NumberText(N n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  return NumberText(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

std::string_view Between(std::string_view s, std::string_view after, std::string_view before) {
  const std::size_t a = s.find(after);
  if (a == std::string_view::npos) return {};
  s.remove_prefix(a + after.size());
  return s.substr(0, s.find(before));
}

// Where the parser was when it met the problem, as the tail of a message.
std::string_view ContextPhrase(std::string_view context) {
  if (context == "value") return "looking for beginning of value";
  if (context == "object key") return "looking for beginning of object key string";
  if (context == "object separator") return "after object key";
  if (context == "object") return "after object key:value pair";
  if (context == "array") return "after array element";
  return "in JSON input";
}

// When the byte at index breaks off a true/false/null literal, that literal and the byte it wanted.
std::optional<std::pair<std::string_view, char>> BrokenLiteral(std::string_view body, std::size_t index) {
  for (const std::string_view lit : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
    for (std::size_t k = 1; k < lit.size() && k <= index; ++k) {
      if (body.substr(index - k, k) == lit.substr(0, k)) return std::pair{lit, lit[k]};
    }
  }
  return std::nullopt;
}

// A short description of a syntax error. `position` counts the bytes the lexer consumed, plus one
// when it tried to read past the end. The parser reports what it expected only inside its own
// message text, so that text's layout ("while parsing <context> - <detail>") is read here; the
// syntax error tests pin every phrase this relies on.
std::string DescribeSyntaxError(std::string_view body, std::size_t position, const std::string& lastToken,
                                const nlohmann::detail::exception& ex) {
  if (position > body.size() || body.empty()) return "unexpected end of JSON input";
  if (ex.id == 406) return NumberText(lastToken) + " is out of range";

  const std::string_view what = ex.what();
  const std::string_view context = Between(what, "while parsing ", " - ");
  // The lexer's own message, without the echo of what it read (which is body text).
  std::string_view detail = Between(what, " - ", "; expected ");
  detail = detail.substr(0, detail.find("; last read: "));
  const std::size_t last = position == 0 ? 0 : position - 1;  // the byte read last

  if (detail.starts_with("unexpected ")) {
    // A well-formed token in the wrong place: name the token's first character.
    const std::string_view token = detail.substr(11);
    if (token == "end of input") {
      return "invalid character " + ShowChar(body, last) + " " + std::string(ContextPhrase(context));
    }
    char first = 0;
    if (token == "string literal") {
      first = '"';
    } else if (token == "number literal") {
      first = lastToken.empty() ? '0' : lastToken.front();
    } else if (token == "true literal") {
      first = 't';
    } else if (token == "false literal") {
      first = 'f';
    } else if (token == "null literal") {
      first = 'n';
    } else if (token.size() == 3 && token.front() == '\'' && token.back() == '\'') {
      first = token[1];
    }
    if (first == 0) return "syntax error in JSON input";
    return "invalid character " + ShowChar(std::string_view(&first, 1), 0) + " " + std::string(ContextPhrase(context));
  }

  // The lexer rejected the byte it read last.
  const std::string shown = ShowChar(body, last);
  if (detail.starts_with("invalid string")) {
    if (detail.find("UTF-8") != std::string_view::npos) return "invalid UTF-8 in string literal";
    if (detail.find("surrogate") != std::string_view::npos) return "invalid surrogate escape in string literal";
    if (detail.find("\\u' must be followed") != std::string_view::npos) {
      return "invalid character " + shown + " in \\u hexadecimal character escape";
    }
    if (detail.find("after backslash") != std::string_view::npos) {
      return "invalid character " + shown + " in string escape code";
    }
    return "invalid character " + shown + " in string literal";
  }
  if (detail.starts_with("invalid number")) return "invalid character " + shown + " in numeric literal";
  if (detail.starts_with("invalid literal")) {
    if (const auto broken = BrokenLiteral(body, last)) {
      return "invalid character " + shown + " in literal " + std::string(broken->first) + " (expecting '" +
             broken->second + "')";
    }
    return "invalid character " + shown + " " + std::string(ContextPhrase(context));
  }
  return "syntax error in JSON input";
}

// Fills a request from parse events. Only members of the top-level object are looked at; values
// under unknown keys, and the insides of arrays and objects, are passed over by depth.
class RequestHandler {
 public:
  RequestHandler(DecisionBundleRequest& request, std::string_view body) : request_(request), body_(body) {}

  // The callbacks nlohmann's SAX parser calls by these names.
  // NOLINTBEGIN(readability-identifier-naming)

  bool null() {
    // null leaves a field as it is, and a null body is the all-zero request.
    return true;
  }

  bool boolean(bool b) {
    if (depth_ == 0) return TopLevel("boolean");
    if (!AtField()) return true;
    if (kFields[field_].type != FieldType::kBoolean) return Mismatch("boolean");
    bool& target = field_ == 5 ? request_.IncludeFullDR : request_.Redaction;
    target = b;
    return true;
  }

  bool number_integer(Json::number_integer_t i) {
    if (depth_ == 0) return TopLevel(NumberText(i));
    if (!AtField()) return true;
    if (kFields[field_].type != FieldType::kInteger) return Mismatch(NumberText(i));
    IntegerField() = i;
    return true;
  }

  bool number_unsigned(Json::number_unsigned_t u) {
    if (depth_ == 0) return TopLevel(NumberText(u));
    if (!AtField()) return true;
    if (kFields[field_].type != FieldType::kInteger ||
        u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Mismatch(NumberText(u));
    }
    IntegerField() = static_cast<std::int64_t>(u);
    return true;
  }

  bool number_float(Json::number_float_t, const Json::string_t& text) {
    // Fractions, exponents and integers beyond 64 bits all arrive here; none fits a field.
    if (depth_ == 0) return TopLevel(NumberText(text));
    if (!AtField()) return true;
    return Mismatch(NumberText(text));
  }

  bool string(Json::string_t& s) {
    if (depth_ == 0) return TopLevel("string");
    if (!AtField()) return true;
    if (kFields[field_].type != FieldType::kString) return Mismatch("string");
    std::string& target = field_ == 0 ? request_.StartID : field_ == 1 ? request_.Query : request_.Role;
    target = std::move(s);
    return true;
  }

  bool binary(Json::binary_t&) { return true; }

  bool start_object(std::size_t) {
    if (depth_ == 0) {
      topObject_ = true;
    } else if (AtField()) {
      Mismatch("object");
    }
    ++depth_;
    return true;
  }

  bool key(Json::string_t& k) {
    if (depth_ == 1 && topObject_) field_ = MatchField(k);
    return true;
  }

  bool end_object() {
    --depth_;
    return true;
  }

  bool start_array(std::size_t) {
    if (depth_ == 0) {
      TopLevel("array");
    } else if (AtField()) {
      Mismatch("array");
    }
    ++depth_;
    return true;
  }

  bool end_array() {
    --depth_;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& lastToken, const nlohmann::detail::exception& ex) {
    syntaxError_ = DescribeSyntaxError(body_, position, lastToken, ex);
    return false;
  }

  // NOLINTEND(readability-identifier-naming)

  const std::optional<std::string>& SyntaxError() const { return syntaxError_; }
  const std::optional<std::string>& TypeError() const { return typeError_; }

 private:
  bool AtField() const { return depth_ == 1 && topObject_ && field_ != kNoField; }

  std::int64_t& IntegerField() { return field_ == 3 ? request_.MaxHops : request_.TopK; }

  // Type errors are remembered, not acted on: the rest of the body is still parsed so that a
  // syntax error later in it takes precedence, as a malformed body is reported as such.
  bool Mismatch(const std::string& what) {
    if (!typeError_) {
      typeError_ = "json: cannot decode " + what + " into field " + std::string(kFields[field_].name) + " of type " +
                   std::string(TypeName(kFields[field_].type));
    }
    return true;
  }

  bool TopLevel(const std::string& what) {
    if (!typeError_) typeError_ = "json: cannot decode " + what + " into bundle request of type object";
    return true;
  }

  DecisionBundleRequest& request_;
  std::string_view body_;
  std::size_t depth_ = 0;
  bool topObject_ = false;
  int field_ = kNoField;
  std::optional<std::string> syntaxError_;
  std::optional<std::string> typeError_;
};

}  // namespace

Result<DecisionBundleRequest> DecodeBundleRequest(std::string_view body) {
  try {
    // The parser would skip a leading byte order mark; it is not JSON, so it is refused here.
    if (body.starts_with("\xEF\xBB\xBF")) return Fail("invalid byte order mark at beginning of JSON input");
    if (!body.empty() && static_cast<unsigned char>(body.front()) == 0xEF) {
      return Fail("invalid character " + ShowChar(body, 0) + " looking for beginning of value");
    }
    DecisionBundleRequest request;
    RequestHandler handler(request, body);
    // Not strict: parsing stops after the first complete value and the rest of the body is ignored.
    const char* begin = body.data();
    const bool parsed =
        Json::sax_parse(begin, begin + body.size(), &handler, Json::input_format_t::json, /*strict=*/false);
    if (handler.SyntaxError()) return Fail(*handler.SyntaxError());
    if (!parsed) return Fail("syntax error in JSON input");
    if (handler.TypeError()) return Fail(*handler.TypeError());
    return request;
  } catch (const std::bad_alloc&) {
    return Fail("json: out of memory decoding request body");
  } catch (...) {
    return Fail("json: cannot decode request body");
  }
}

}  // namespace pellith::json
