#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace pellith {

// The public key ("U...", 56 characters) of the NATS user nkey whose seed ("SU...", 58 characters,
// as `nk -gen user` writes it) is the first such word of `text`; other words around it (a
// decorated seed's frame, comments) are skipped. The error says what is wrong without quoting the
// text, which is a secret.
Result<std::string> NkeyUserPublicKey(std::string_view text);

// The same for the contents of the file at `path`, which is read once and wiped from memory after.
Result<std::string> NkeyUserPublicKeyOfFile(const std::string& path);

}  // namespace pellith
