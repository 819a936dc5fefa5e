#pragma once

// Turning a request target into a route or an early answer (a redirect, a 404, a 400), without a
// socket. The connection code in connection.h drives it; tests and benchmarks call it directly.

#include <string>
#include <string_view>

#include "http/message.h"
#include "http/router.h"

namespace pellith::http {

// A request target split into its raw (still percent-encoded) path and raw query.
struct Target {
  std::string_view path;
  std::string_view rawQuery;
};

// Splits an origin-form ("/p?q") or absolute-form ("http://host/p?q") target at the first '?'.
// Any other form is taken as a path.
Target SplitTarget(std::string_view target);

// Appends `path` to `out`, percent-encoding every byte that may not appear raw in a URL path.
void AppendEscapedPath(std::string& out, std::string_view path);

// Canonical form of a request path: empty becomes "/", runs of slashes are joined, "." and ".."
// segments are resolved, a trailing slash is kept.
std::string CanonicalPath(std::string_view path);

// True when CanonicalPath(path) == path, without building the canonical form.
bool IsCanonicalPath(std::string_view path);

// The outcome of matching one request against the routes.
struct Resolution {
  enum class Kind {
    kRoute,       // run `route`'s handler with the request
    kReply,       // answer with the prepared reply (a redirect or a 404), no handler runs
    kBadRequest,  // the target cannot be decoded: answer 400 and close
  };
  Kind kind = Kind::kBadRequest;
  const Router::Route* route = nullptr;
};

// Fills request.path (decoded) and request.rawQuery from `target` and finds the route.
// request.method must already be set (it decides whether a redirect carries a body). On Reply,
// `reply` holds the whole answer; otherwise it is left untouched.
Resolution Resolve(const Router& router, std::string_view target, Request& request, Response& reply);

// The answer for a path that is not served: 404 in the plain-text error form.
Response NotFoundReply();

// The answer to a request without a valid API token: 401 in the plain-text error form, with
// WWW-Authenticate: Bearer.
Response UnauthorizedReply();

// The answer when a handler fails: 500 in the plain-text error form.
Response InternalErrorReply();

}  // namespace pellith::http
