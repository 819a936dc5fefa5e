#include "common/cut_text.h"

namespace pellith {

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string CutText(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::size_t end = maxBytes;
  // A sequence is at most four bytes: back up over at most three continuation bytes to the start of
  // the one the cut falls in. Bytes that are not well-formed UTF-8 are cut where they stand.
  for (std::size_t back = 0; back < 3 && end > 0 && IsContinuationByte(text[end]); ++back) --end;
  if (IsContinuationByte(text[end])) end = maxBytes;
  std::string out;
  out.reserve(end + kCutMark.size());
  out.append(text.substr(0, end));
  out.append(kCutMark);
  return out;
}

}  // namespace pellith
