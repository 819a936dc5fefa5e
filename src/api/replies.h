#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "http/message.h"
#include "json/records.h"

namespace pellith {

// The two forms every answer of the service takes.

// The plain-text error reply: text/plain, nosniff, the message and a newline.
http::Response ErrorReply(int status, std::string_view message);

// A 200 reply carrying an already encoded JSON text and a newline.
http::Response JsonTextReply(std::string text);

// The JSON reply: the fully encoded text and a newline, or a 500 error reply with the encoder's
// message when the record cannot be encoded.
template <class T>
http::Response JsonReply(const T& record) {
  auto text = json::Encode(record);
  if (!text) return ErrorReply(500, text.error().message);
  return JsonTextReply(std::move(*text));
}

}  // namespace pellith
