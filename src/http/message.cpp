/*
 * Finds, replaces and removes headers by scanning the list in order, ignoring the case of names.
 */
#include "http/message.h"

#include <algorithm>

#include "common/ascii.h"

namespace pellith::http {

std::string_view Request::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    // The view points into the stored string, so it is good only while that header stays
    // unchanged.
    if (EqualsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

void Response::SetHeader(std::string_view name, std::string value) {
  auto first =
      std::find_if(headers.begin(), headers.end(), [&](const Header& h) { return EqualsIgnoreCase(h.name, name); });
  if (first == headers.end()) {
    headers.push_back(Header{std::string(name), std::move(value)});
    return;
  }
  // Keep the header where it first appeared; later duplicates go.
  first->value = std::move(value);
  // Setting "a" to 9 in A:1, B:2, a:3 leaves A:9, B:2, with the first spelling kept.
  headers.erase(
      std::remove_if(std::next(first), headers.end(), [&](const Header& h) { return EqualsIgnoreCase(h.name, name); }),
      headers.end());
}

void Response::RemoveHeader(std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return EqualsIgnoreCase(h.name, name); });
}

}  // namespace pellith::http
