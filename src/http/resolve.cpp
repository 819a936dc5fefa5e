#include "http/resolve.h"

#include "common/ascii.h"
#include "common/percent.h"

namespace pellith::http {

namespace {

// Bytes a path may carry unescaped: the unreserved set and the sub-delimiters that have no
// meaning to this router (':' '@' '&' '=' '+' '$' ',' ';' '/'). '?' and everything else is escaped.
bool KeepsRaw(unsigned char c) {
  if (IsUnreservedByte(c)) return true;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
}

void Reset(Response& reply, int status) {
  reply.status = status;
  reply.headers.clear();
  reply.body.clear();
}

void MakeRedirect(const Request& request, Response& reply) {
  std::string location;
  AppendEscapedPath(location, CanonicalPath(request.path));
  if (!request.rawQuery.empty()) {
    location.push_back('?');
    location.append(request.rawQuery);
  }
  Reset(reply, 301);
  if (request.method == "GET" || request.method == "HEAD") {
    reply.body.append("<a href=\"");
    AppendHtmlEscaped(reply.body, location);
    reply.body.append("\">Moved Permanently</a>.\n\n");
    reply.headers.push_back({"Location", std::move(location)});
    reply.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  } else {
    reply.headers.push_back({"Location", std::move(location)});
  }
}

Response PlainTextReply(int status, std::string_view body) {
  Response reply;
  reply.status = status;
  reply.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  reply.headers.push_back({"X-Content-Type-Options", "nosniff"});
  reply.body.assign(body);
  return reply;
}

}  // namespace

std::string CanonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  // `out` holds "/" or "/seg/seg" (no trailing slash) while segments are consumed.
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(i, end - i);
    i = end;
    if (segment == ".") continue;
    if (segment == "..") {
      const std::size_t slash = out.rfind('/');
      out.resize(slash == 0 ? 1 : slash);  // never above the root
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(segment);
  }
  if (path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

bool IsCanonicalPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t start = 1;  // first byte of the current segment
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() && end != path.size()) return false;  // "//"
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

Target SplitTarget(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    const std::size_t sep = target.find("://");
    if (sep != std::string_view::npos && sep > 0 && IsAsciiAlpha(target[0])) {
      bool scheme = true;
      for (std::size_t k = 1; k < sep && scheme; ++k) {
        const char c = target[k];
        scheme = IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.';
      }
      if (scheme) {
        const std::size_t pathStart = target.find_first_of("/?", sep + 3);
        target = pathStart == std::string_view::npos ? std::string_view() : target.substr(pathStart);
      }
    }
  }
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

void AppendEscapedPath(std::string& out, std::string_view path) { AppendPercentEncoded(out, path, KeepsRaw); }

Resolution Resolve(const Router& router, std::string_view target, Request& request, Response& reply) {
  const Target parts = SplitTarget(target);
  if (parts.path.find('%') == std::string_view::npos) {
    request.path.assign(parts.path);
  } else if (PercentDecode(parts.path, request.path) != std::string_view::npos) {
    return {Resolution::Kind::kBadRequest, nullptr};
  }
  request.rawQuery.assign(parts.rawQuery);

  if (!IsCanonicalPath(request.path)) {
    MakeRedirect(request, reply);
    return {Resolution::Kind::kReply, nullptr};
  }
  const Router::Route* route = router.Find(request.path);
  if (route == nullptr) {
    reply = NotFoundReply();
    return {Resolution::Kind::kReply, nullptr};
  }
  return {Resolution::Kind::kRoute, route};
}

Response NotFoundReply() { return PlainTextReply(404, "404 page not found\n"); }

Response UnauthorizedReply() {
  Response reply = PlainTextReply(401, "401 Unauthorized: a valid bearer token is required\n");
  reply.headers.push_back({"WWW-Authenticate", "Bearer"});
  return reply;
}

Response InternalErrorReply() { return PlainTextReply(500, "Internal Server Error\n"); }

}  // namespace pellith::http
