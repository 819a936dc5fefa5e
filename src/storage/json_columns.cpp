#include "storage/json_columns.h"

#include <utility>

#include "json/pull_reader.h"

namespace pellith {

namespace {

using json::PullReader;
using json::Token;

// A column's reading failure: a syntax error in the reader's words, or the shape the column wants.
std::unexpected<Error> ColumnError(std::string_view column, std::string_view what) {
  return Fail("invalid " + std::string(column) + ": " + std::string(what));
}

constexpr std::string_view kTagsColumn = "tags";
constexpr std::string_view kRolesColumn = "role_exposure";

// The one reading of the tags column behind ParseTags and CheckTags, so that both accept and
// refuse the same texts: each tag goes to `onTag` (a null element as an empty one). True for an
// array, false for the JSON null.
template <class OnTag>
Result<bool> ReadTags(std::string_view text, OnTag&& onTag) {
  constexpr std::string_view kShape = "expected a JSON array of strings or null";
  PullReader reader(text);
  bool array = false;
  Token t = reader.Next();
  if (t == Token::kBeginArray) {
    array = true;
    for (t = reader.Next(); t != Token::kEndArray; t = reader.Next()) {
      if (t == Token::kString) {
        onTag(reader.Text());
      } else if (t == Token::kNull) {
        // What tools write for a missing tag: kept in its place as an empty one.
        onTag(std::string_view{});
      } else if (t == Token::kError) {
        return ColumnError(kTagsColumn, reader.Error());
      } else {
        return ColumnError(kTagsColumn, kShape);
      }
    }
  } else if (t == Token::kError) {
    return ColumnError(kTagsColumn, reader.Error());
  } else if (t != Token::kNull) {
    return ColumnError(kTagsColumn, kShape);
  }
  if (!reader.AtEndAfterBlanks()) return ColumnError(kTagsColumn, reader.Error());
  return array;
}

// The same for role_exposure: each key goes to `onKey` before its value to `onValue` (the key's
// view lasts only until then). True for an object, false for the JSON null.
template <class OnKey, class OnValue>
Result<bool> ReadRoleExposure(std::string_view text, OnKey&& onKey, OnValue&& onValue) {
  constexpr std::string_view kShape = "expected a JSON object of booleans or null";
  PullReader reader(text);
  bool object = false;
  Token t = reader.Next();
  if (t == Token::kBeginObject) {
    object = true;
    for (t = reader.Next(); t != Token::kEndObject; t = reader.Next()) {
      if (t == Token::kError) return ColumnError(kRolesColumn, reader.Error());
      onKey(reader.Text());
      t = reader.Next();
      if (t == Token::kError) return ColumnError(kRolesColumn, reader.Error());
      // null, what tools write for an unknown exposure, reads as not exposed.
      if (t != Token::kTrue && t != Token::kFalse && t != Token::kNull) return ColumnError(kRolesColumn, kShape);
      onValue(t == Token::kTrue);
    }
  } else if (t == Token::kError) {
    return ColumnError(kRolesColumn, reader.Error());
  } else if (t != Token::kNull) {
    return ColumnError(kRolesColumn, kShape);
  }
  if (!reader.AtEndAfterBlanks()) return ColumnError(kRolesColumn, reader.Error());
  return object;
}

// A scan of the plainest forms the JSON columns take, nearly all that tools write: compact or
// blank-separated containers of strings of printable ASCII without escapes, whose texts are their
// values, and literal values. Every text it accepts is one the full reading accepts, with the same
// values; for any other it says no and the full reading decides.
class PlainScan {
 public:
  explicit PlainScan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Each tag goes to `onTag` as it is read; they may have to be dropped when the answer is no.
  template <class OnTag>
  bool Tags(OnTag&& onTag) {
    Blanks();
    if (!Take('[')) return false;
    Blanks();
    if (!Take(']')) {
      for (;;) {
        std::string_view tag;
        if (!String(tag)) return false;
        onTag(tag);
        Blanks();
        if (Take(']')) break;
        if (!Take(',')) return false;
        Blanks();
      }
    }
    return AtEnd();
  }

  // The same for role_exposure, each key and whether it is exposed going to `onRole`.
  template <class OnRole>
  bool RoleExposure(OnRole&& onRole) {
    Blanks();
    if (!Take('{')) return false;
    Blanks();
    if (!Take('}')) {
      for (;;) {
        std::string_view key;
        if (!String(key)) return false;
        Blanks();
        if (!Take(':')) return false;
        Blanks();
        if (Literal("true")) {
          onRole(key, true);
        } else if (Literal("false") || Literal("null")) {
          onRole(key, false);
        } else {
          return false;
        }
        Blanks();
        if (Take('}')) break;
        if (!Take(',')) return false;
        Blanks();
      }
    }
    return AtEnd();
  }

 private:
  static constexpr bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  void Blanks() {
    while (p_ != end_ && IsBlank(*p_)) ++p_;
  }
  bool Take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  // A string whose text is its value, which goes to `value`.
  bool String(std::string_view& value) {
    if (!Take('"')) return false;
    for (const char* begin = p_; p_ != end_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        value = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
        ++p_;
        return true;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
    return false;
  }
  bool AtEnd() {
    Blanks();
    return p_ == end_;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

Result<std::optional<std::vector<std::string>>> ParseTags(std::string_view text) {
  std::vector<std::string> tags;
  if (PlainScan(text).Tags([&tags](std::string_view tag) { tags.emplace_back(tag); })) return tags;
  tags.clear();
  auto array = ReadTags(text, [&tags](std::string_view tag) { tags.emplace_back(tag); });
  PELLITH_RETURN_IF_ERROR(array);
  if (!*array) return std::nullopt;
  return tags;
}

Status CheckTags(std::string_view text) {
  if (PlainScan(text).Tags([](std::string_view) {})) return Ok();
  auto array = ReadTags(text, [](std::string_view) {});
  PELLITH_RETURN_IF_ERROR(array);
  return Ok();
}

Result<std::optional<std::map<std::string, bool>>> ParseRoleExposure(std::string_view text) {
  std::map<std::string, bool> roles;
  // A later duplicate key wins. Keys come mostly in order, so each is first tried at the end.
  const auto put = [&roles](std::string_view key, bool exposed) {
    if (roles.empty() || roles.rbegin()->first < key) {
      roles.emplace_hint(roles.end(), key, exposed);
    } else {
      roles.insert_or_assign(std::string(key), exposed);
    }
  };
  if (PlainScan(text).RoleExposure(put)) return roles;
  roles.clear();
  std::string key;
  auto object = ReadRoleExposure(
      text, [&key](std::string_view k) { key.assign(k); },
      // A later duplicate key wins.
      [&](bool exposed) { roles.insert_or_assign(key, exposed); });
  PELLITH_RETURN_IF_ERROR(object);
  if (!*object) return std::nullopt;
  return roles;
}

Status CheckRoleExposure(std::string_view text) {
  if (PlainScan(text).RoleExposure([](std::string_view, bool) {})) return Ok();
  auto object = ReadRoleExposure(
      text, [](std::string_view) {}, [](bool) {});
  PELLITH_RETURN_IF_ERROR(object);
  return Ok();
}

}  // namespace pellith
