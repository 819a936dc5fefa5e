#include "tools/copy_text.h"

#include "json/utf8.h"

namespace pellith::tools {

namespace {

// What a byte of a field is written as in the text format; nullptr for itself.
constexpr const char* EscapeOf(char c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    default:
      return nullptr;
  }
}

// Appends `text`, replacing ill-formed bytes and, with `escape`, escaping as a field.
std::size_t Append(std::string& out, std::string_view text, bool escape) {
  std::size_t replaced = 0;
  std::size_t plainFrom = 0;  // the bytes from here to i are copied as they are
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const std::size_t length = json::utf8::Decode(text, i).length;
      if (length != 0) {
        i += length;
        continue;
      }
      out.append(text.substr(plainFrom, i - plainFrom));
      out.append(json::utf8::kReplacement);
      ++replaced;
      plainFrom = ++i;
      continue;
    }
    const char* escaped = escape ? EscapeOf(c) : nullptr;
    if (escaped == nullptr) {
      ++i;
      continue;
    }
    out.append(text.substr(plainFrom, i - plainFrom));
    out.append(escaped);
    plainFrom = ++i;
  }
  out.append(text.substr(plainFrom));
  return replaced;
}

}  // namespace

std::size_t AppendWellFormedUtf8(std::string& out, std::string_view text) { return Append(out, text, false); }

std::size_t AppendCopyField(std::string& out, std::string_view text) { return Append(out, text, true); }

}  // namespace pellith::tools
