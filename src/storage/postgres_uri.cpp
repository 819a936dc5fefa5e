/*
 * Recognises PostgreSQL connection URIs, finds the password in them, to mask it or to give it back
 * decoded, and checks their syntax. Masking and extraction share PartsOf, which only records
 * offsets into the text, so both look for a password in the same two places: the user information
 * and the password= parameters. Only the syntax check goes through libpq's own parser.
 */
#include "storage/postgres_uri.h"

#include <libpq-fe.h>

#include <memory>

#include "common/percent.h"

namespace pellith {

namespace {

// Where the parts of a URI that may hold a password lie.
struct UriParts {
  std::size_t userInfoBegin = std::string_view::npos;  // after "//"
  std::size_t at = std::string_view::npos;             // the '@' that ends the user information
  std::size_t query = std::string_view::npos;          // the '?' that starts the parameters
};

// The user information ends at the last '@' before the parameters, so a password holding '@' or
// '/' unencoded is still covered whole.
UriParts PartsOf(std::string_view uri) {
  UriParts parts;
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return parts;
  parts.userInfoBegin = scheme + 3;
  parts.query = uri.find('?', parts.userInfoBegin);
  const std::string_view authority =
      uri.substr(parts.userInfoBegin,
                 parts.query == std::string_view::npos ? std::string_view::npos : parts.query - parts.userInfoBegin);
  // The search ran on the substring, so its offset is shifted back to one in the whole URI.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) parts.at = parts.userInfoBegin + at;
  return parts;
}

constexpr std::string_view kPasswordKey = "password=";

}  // namespace

bool IsPostgresUri(std::string_view dbPath) {
  return dbPath.starts_with("postgresql://") || dbPath.starts_with("postgres://");
}

std::string MaskPostgresUri(std::string_view uri) {
  const UriParts parts = PartsOf(uri);
  std::string out;
  std::size_t from = 0;
  if (parts.at != std::string_view::npos) {
    // The first colon ends the user name, so a password with colons of its own is covered whole:
    // "u:a:b@h" gives "u:***@h".
    const std::size_t colon = uri.substr(parts.userInfoBegin, parts.at - parts.userInfoBegin).find(':');
    if (colon != std::string_view::npos) {
      out.append(uri.substr(0, parts.userInfoBegin + colon + 1));
      out.append("***");
      // Copying resumes at the '@' itself; when nothing was masked, `from` stays 0 and the text
      // before the parameters is copied unchanged.
      from = parts.at;
    }
  }
  if (parts.query == std::string_view::npos) {
    out.append(uri.substr(from));
    return out;
  }
  out.append(uri.substr(from, parts.query + 1 - from));
  std::string_view params = uri.substr(parts.query + 1);
  bool first = true;
  while (true) {
    const std::size_t amp = params.find('&');
    const std::string_view param = params.substr(0, amp);
    // The separator goes before each parameter but the first, so empty parameters, as in
    // "a=1&&b=2", come out as they were written.
    if (!first) out.push_back('&');
    first = false;
    if (param.starts_with(kPasswordKey)) {
      out.append(kPasswordKey);
      out.append("***");
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    params.remove_prefix(amp + 1);
  }
  return out;
}

std::string PostgresUriPassword(std::string_view uri) {
  const UriParts parts = PartsOf(uri);
  if (parts.query != std::string_view::npos) {
    std::string_view params = uri.substr(parts.query + 1);
    while (!params.empty()) {
      const std::size_t amp = params.find('&');
      const std::string_view param = params.substr(0, amp);
      // A password= parameter is looked for before the user information, and the first one found
      // is the answer even when its value is empty.
      if (param.starts_with(kPasswordKey)) return PercentDecodeLenient(param.substr(kPasswordKey.size()));
      if (amp == std::string_view::npos) break;
      params.remove_prefix(amp + 1);
    }
  }
  if (parts.at == std::string_view::npos) return {};
  const std::string_view userInfo = uri.substr(parts.userInfoBegin, parts.at - parts.userInfoBegin);
  const std::size_t colon = userInfo.find(':');
  if (colon == std::string_view::npos) return {};
  // Decoding comes after the split, so an encoded colon or '@' (%3A, %40) in the password is never
  // taken for a separator.
  return PercentDecodeLenient(userInfo.substr(colon + 1));
}

Status CheckPostgresUri(const std::string& uri) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &message);
  // Both results of the parse are the caller's to free; a unique_ptr skips its deleter for null,
  // so success and failure need no separate clean-up.
  const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> parsed(options, &PQconninfoFree);
  const std::unique_ptr<char, decltype(&PQfreemem)> text(message, &PQfreemem);
  if (parsed) return Ok();
  // libpq leaves the message null when it could not allocate memory for it.
  std::string why = message != nullptr ? message : "out of memory";
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  return Fail(why, ErrorKind::kInvalid);
}

}  // namespace pellith
